// vexa-sim: serves simulated GigE Vision cameras in the foreground until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vexa/common/gvsp.h"
#include "vexa/sim/camera.h"
#include "vexa/sim/options.h"

using namespace vexa::sim;

namespace {

// Reads the two MAC registers and formats them as six colon-separated hex bytes: the low 16 bits
// of 0x0008 give the first two bytes and all of 0x000C the last four, e.g. high 0x00000256 and low
// 0xC0A8010A give 02:56:C0:A8:01:0A. Read statuses are ignored, so an unreadable register shows as
// zeros; 18 chars hold 17 characters plus the terminator.
std::string MacText(Camera& cam) {
  uint32_t high = 0, low = 0;
  cam.ReadRegister(0x0008, &high);
  cam.ReadRegister(0x000C, &low);
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", (high >> 8) & 0xFF, high & 0xFF, low >> 24,
                (low >> 16) & 0xFF, (low >> 8) & 0xFF, low & 0xFF);
  return text;
}

void PrintStart(Camera& cam) {
  const CameraConfig& c = cam.Config();
  std::printf("vexa-sim: %s %s serial %s at %s:%u MAC %s\n", c.manufacturer.c_str(), c.model.c_str(), c.serial.c_str(),
              c.address.c_str(), cam.Port(), MacText(cam).c_str());
  std::printf("vexa-sim:   %ux%u %s at %.2f fps, packet size %u, link %u Mbit/s, description %s\n", c.width, c.height,
              PixelFormatName(c.pixel_format), c.fps, c.packet_size, c.link_speed_mbps, cam.Url().c_str());
  // The event line appears only when the camera generates events, and the serial line only when a
  // serial peer is configured.
  if (c.event_generator.rate_hz > 0)
    std::printf("vexa-sim:   %.2f events/s (%zu ids, %zu data bytes) from message port %u\n", c.event_generator.rate_hz,
                c.event_generator.ids.size(), c.event_generator.data_bytes, cam.MessagePort());
  if (c.uart.peer != UartPeer::kNone)
    std::printf("vexa-sim:   serial port with a %s peer (%zu script lines), reply delay %u ms\n",
                c.uart.peer == UartPeer::kLoopback ? "loopback" : "scripted", c.uart.script.size(),
                c.uart.reply_delay_ms);
}

void PrintCounters(Camera& cam) {
  CameraCounters k = cam.Counters();
  const char* address = cam.Config().address.c_str();
  std::printf("vexa-sim: %s: %llu commands, %llu frames, %llu packets, %llu resent, %llu lost by injection\n", address,
              static_cast<unsigned long long>(k.commands), static_cast<unsigned long long>(k.frames),
              static_cast<unsigned long long>(k.packets), static_cast<unsigned long long>(k.packets_resent),
              static_cast<unsigned long long>(k.packets_dropped));
  // Event and serial lines are left out while their counters are all zero, so a plain run prints a
  // single counter line per camera.
  if (k.events_sent || k.events_discarded)
    std::printf(
        "vexa-sim: %s: %llu events sent, %llu retransmitted, %llu acknowledged, %llu unacknowledged, "
        "%llu discarded\n",
        address, static_cast<unsigned long long>(k.events_sent), static_cast<unsigned long long>(k.event_retransmits),
        static_cast<unsigned long long>(k.event_acks), static_cast<unsigned long long>(k.events_unacknowledged),
        static_cast<unsigned long long>(k.events_discarded));
  if (k.uart_requests)
    std::printf("vexa-sim: %s: %llu serial requests, %llu bytes in, %llu bytes out\n", address,
                static_cast<unsigned long long>(k.uart_requests),
                static_cast<unsigned long long>(k.uart_bytes_from_host),
                static_cast<unsigned long long>(k.uart_bytes_to_host));
}

nlohmann::json StartRecord(Camera& cam) {
  const CameraConfig& c = cam.Config();
  nlohmann::json j = {{"event", "started"},
                      {"address", c.address},
                      {"port", cam.Port()},
                      {"mac", MacText(cam)},
                      {"manufacturer", c.manufacturer},
                      {"model", c.model},
                      {"serial", c.serial},
                      {"width", c.width},
                      {"height", c.height},
                      {"pixel_format", PixelFormatName(c.pixel_format)},
                      {"fps", c.fps},
                      {"packet_size", c.packet_size},
                      {"link_mbps", c.link_speed_mbps},
                      {"description", cam.Url()}};
  // message_port is present only when events are generated, matching the text output.
  if (c.event_generator.rate_hz > 0) j["message_port"] = cam.MessagePort();
  return j;
}

nlohmann::json CounterRecord(Camera& cam) {
  CameraCounters k = cam.Counters();
  return {{"event", "stopped"},
          {"address", cam.Config().address},
          {"commands", k.commands},
          {"frames", k.frames},
          {"packets", k.packets},
          {"packets_resent", k.packets_resent},
          {"packets_dropped", k.packets_dropped},
          {"events_sent", k.events_sent},
          {"event_retransmits", k.event_retransmits},
          {"events_unacknowledged", k.events_unacknowledged},
          {"events_discarded", k.events_discarded},
          {"uart_requests", k.uart_requests}};
}

// One record per line, so that a script can read them as they come.
void PrintJson(const nlohmann::json& j) {
  // dump(-1) writes the record on one line with no indentation, and the replace handler
  // substitutes invalid UTF-8 in strings instead of throwing; the flush lets a reader on a pipe
  // see each record at once.
  std::puts(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

}  // namespace

// Exit status is 2 for a bad command line, 1 when a camera cannot start and 0 after help or a
// signal.
int main(int argc, char** argv) {
  SimOptions opt;
  std::string error;
  if (!ParseOptions(argc, argv, &opt, &error)) {
    std::fprintf(stderr, "vexa-sim: %s\n%s", error.c_str(), Usage().c_str());
    return 2;
  }
  if (opt.help) {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  // Signals are taken by sigwait below; the camera threads inherit the mask.
  // A shell starts background programs with SIGINT ignored; sigwait needs it pending.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any camera starts its threads, so every thread inherits the mask and the
  // signals stay pending for sigwait instead of killing the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  in_addr first{};
  inet_pton(AF_INET, opt.config.address.c_str(), &first);
  std::vector<std::unique_ptr<Camera>> cameras;
  for (unsigned i = 0; i < opt.count; ++i) {
    CameraConfig c = opt.config;
    in_addr a{htonl(ntohl(first.s_addr) + i)};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    c.address = text;
    // With several cameras each gets its own serial suffix (-1, -2, ...) and a cleared MAC, so
    // that Start derives a distinct MAC from each address.
    if (opt.count > 1) {
      c.serial += "-" + std::to_string(i + 1);
      c.mac = {};
    }
    auto cam = std::make_unique<Camera>(c);
    if (!cam->Start(&error)) {
      std::fprintf(stderr, "vexa-sim: %s\n", error.c_str());
      // Cameras already started are stopped by their destructors when the vector goes out of
      // scope.
      return 1;
    }
    if (opt.json)
      PrintJson(StartRecord(*cam));
    else
      PrintStart(*cam);
    cameras.push_back(std::move(cam));
  }
  std::fflush(stdout);
  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives; which of the two does not matter.
  sigwait(&signals, &sig);
  for (auto& cam : cameras) {
    // Stopped before the counters are read, so the printed counts are final.
    cam->Stop();
    if (opt.json)
      PrintJson(CounterRecord(*cam));
    else
      PrintCounters(*cam);
  }
  return 0;
}
