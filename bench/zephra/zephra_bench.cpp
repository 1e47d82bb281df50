// Dedicated-NIC engine throughput through the software 8254x adapter: frames per
// second and ns per frame from the wire side of the adapter, through the
// receive ring, the receive deferred call and the stream engine into image
// buffers (images collected and buffers given back as an application does), for
// 1500- and 9000-byte stream packets, and for small control datagrams to a
// socket. One thread does everything, so the figures are the engine's cost per
// frame plus the model's (a copy into the ring buffer), against the wire limits.
//
// usage: bench_zephra [seconds per run, default 2]  (or --seconds S; --help)
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "run_seconds.h"
#include "stream_config.h"
#include "vexa/common/gvsp.h"
#include "vexa/common/netframe.h"
#include "vexa/common/zephra_records.h"
#include "vexa/platform/deviceio.h"
#include "vexa/zephra/hw_model.h"
#include "vexa/zephra/zephra.h"

namespace vc = vexa::common;
namespace vp = vexa::platform;
namespace vz = vexa::zephra;

namespace {

using Clock = std::chrono::steady_clock;
// This is the modelled adapter's own MAC, and every frame Frame builds is addressed to it.
constexpr uint8_t kMac[6] = {0x02, 0x5A, 0x50, 0, 0, 9};
constexpr uint32_t kWidth = 2048, kHeight = 1024;  // Mono8, 2 MiB per image

uint32_t Ip(const char* s) {
  in_addr a{};
  inet_pton(AF_INET, s, &a);
  return a.s_addr;
}

// Unlike in the stream engine's bench, dstPort is given here in host order and converted. The 60
// spare bytes leave room for the headers, and resize trims the vector to the length actually
// built.
std::vector<uint8_t> Frame(const uint8_t* payload, size_t n, uint16_t dstPort) {
  vc::UdpFrameAddresses a;
  std::memcpy(a.dst_mac.addr, kMac, 6);
  a.src_ip = Ip("169.254.1.10");
  a.dst_ip = Ip("169.254.99.99");
  a.src_port = htons(20202);
  a.dst_port = htons(dstPort);
  std::vector<uint8_t> f(n + 60);
  f.resize(vc::BuildUdpFrame(f.data(), f.size(), a, 1, payload, n));
  return f;
}

// Each run builds a fresh device model and adapter. With the manual queue the adapter's deferred
// work runs only when FlushDpcs is called, so the one thread decides when receive processing
// happens.
struct Bench {
  // queue is declared first, so it is destroyed last, after the destructor body has closed dev and
  // removed the adapter.
  std::unique_ptr<vp::KernelQueue> queue = vp::KernelQueue::CreateManual();
  std::shared_ptr<vz::DeviceModel> model;
  vz::Adapter* adapter = nullptr;
  vp::HANDLE dev = nullptr;

  Bench() {
    vz::ModelOptions mo;
    std::memcpy(mo.mac, kMac, 6);
    model = vz::DeviceModel::Create(mo);
    vz::AdapterOptions ao;
    ao.queue = queue.get();
    std::string err;
    // The adapter can't start, so the process exits rather than running a bench against it.
    adapter = vz::StartAdapter(model->CreateAccess(), ao, &err);
    if (!adapter) {
      std::fprintf(stderr, "cannot start the adapter: %s\n", err.c_str());
      std::exit(1);
    }
    // The device is opened overlapped, so a request may pend and complete later through its
    // OVERLAPPED.
    dev = vp::CreateFileA(vz::AdapterDeviceName(adapter).c_str(), vp::SYNCHRONIZE, 3, nullptr, vp::OPEN_EXISTING,
                          vp::FILE_FLAG_OVERLAPPED, nullptr);
    ZP_ADAPTER_CONFIG c{2048, 256};
    vp::DeviceIoControl(dev, IOCTL_ZP_CONFIG_ADAPTER, &c, sizeof c, nullptr, 0, nullptr, nullptr);
  }
  ~Bench() {
    vp::CloseHandle(dev);
    vz::RemoveAdapter(adapter);
  }
};

// Example: 162,548 frames/s prints 6152.3 ns/frame and, against a limit of 81,274, a ratio of
// 2.0x.
void Report(const char* what, uint64_t frames, uint64_t bytes, double secs, double wireFps) {
  const double fps = frames / secs;
  std::printf("%-34s %10.0f frames/s %8.1f ns/frame %7.2f Gbit/s payload  (wire limit %.0f frames/s: %.1fx)\n", what,
              fps, 1e9 / fps, bytes * 8 / secs / 1e9, wireFps, fps / wireFps);
}

void StreamRun(double seconds, uint32_t packetSize, double wireFps) {
  Bench b;
  const uint32_t stride = packetSize - 36;
  const uint32_t imageBytes = kWidth * kHeight;
  const uint32_t packets = (imageBytes + stride - 1) / stride;
  const uint8_t camMac[6] = {0x02, 0, 0, 0, 0, 2};
  // A TARVO configuration is built only to borrow its derived fields, the 62-byte resend frame
  // among them, for the ZP stream configuration.
  TARVO_STREAM_CONFIG t = vexa::test::MakeStreamConfig(Ip("169.254.1.10"), Ip("169.254.99.99"), htons(12221),
                                                       packetSize, camMac, 1000, 500, true);
  ZP_STREAM_CONFIG zc{};
  zc.CameraAddress = t.CameraAddress;
  zc.HostPort = t.HostPort;
  zc.FrameSize = t.FrameSize;
  std::memcpy(zc.ResendFrame, t.ResendFrame, 62);
  zc.ImageTime = t.ImageTime;
  zc.ResendTime = t.ResendTime;
  zc.ResendEnabled = 1;
  uint32_t stream = 0;
  vp::DeviceIoControl(b.dev, IOCTL_ZP_OPEN_STREAM, &zc, sizeof zc, &stream, 4, nullptr, nullptr);
  std::deque<std::vector<uint8_t>> bufs(4, std::vector<uint8_t>(imageBytes));
  // Each buffer hand-over has its own OVERLAPPED, and the request stays outstanding until the
  // buffer is used. That is why all four are waited on after the stream is closed.
  std::deque<vp::OVERLAPPED> puts(4);
  for (size_t i = 0; i < bufs.size(); ++i)
    vp::DeviceIoControl(b.dev, IOCTL_ZP_PUT_BUFFER, &stream, 4, bufs[i].data(), imageBytes, nullptr, &puts[i]);

  // One image's frames, built once; block ids are patched per image.
  std::vector<std::vector<uint8_t>> frames;
  uint8_t g[64];
  vc::ImageLeaderInfo l;
  l.pixel_format = vc::GVSP_PIX_MONO8;
  l.size_x = kWidth;
  l.size_y = kHeight;
  frames.push_back(Frame(g, vc::BuildGvspLeader(g, sizeof g, 0, 1, l), 12221));
  // gp holds the 8 bytes ahead of the data plus one stride. Only 8 + n bytes of it are built and
  // framed, so the last packet is shorter.
  std::vector<uint8_t> data(stride, 0x5A), gp(8 + stride);
  for (uint32_t pid = 1; pid <= packets; ++pid) {
    const uint32_t n = std::min(stride, imageBytes - (pid - 1) * stride);
    vc::BuildGvspPayload(gp.data(), 8 + n, 0, 1, pid, data.data(), n);
    frames.push_back(Frame(gp.data(), 8 + n, 12221));
  }
  frames.push_back(
      Frame(g, vc::BuildGvspTrailer(g, sizeof g, 0, 1, packets + 1, vc::GVSP_PAYLOAD_IMAGE, kHeight), 12221));

  uint64_t sent = 0, bytes = 0, images = 0, incomplete = 0;
  uint16_t block = 1;
  const auto t0 = Clock::now();
  double secs = 0;
  // Each pass puts one whole image on the wire and then flushes the deferred calls once. The time
  // limit is checked only between images, so a run may go slightly past it.
  while (secs < seconds) {
    for (auto& f : frames) {
      vc::StoreBE16(f.data() + 42 + 2, block);
      b.model->ReceiveFromWire(f.data(), static_cast<uint32_t>(f.size()));
      // The payload byte count leaves out the first 42 bytes of each frame.
      bytes += f.size() - 42;
    }
    sent += frames.size();
    b.queue->FlushDpcs();
    // Collect the image and give its buffer back.
    vp::OVERLAPPED ov;
    TARVO_IMAGE_RESULT r{};
    uint32_t got = 0;
    // If the get-image request pends, GetOverlappedResult waits for it. When both calls fail, no
    // image is counted and no buffer is freed.
    if (vp::DeviceIoControl(b.dev, IOCTL_ZP_GET_IMAGE, &stream, 4, &r, sizeof r, &got, &ov) ||
        vp::GetOverlappedResult(b.dev, &ov, &got, true)) {
      ++images;
      incomplete += r.ImageStatus != TARVO_IMAGE_COMPLETE;
      // The free request carries the 4-byte stream id followed by the buffer's address as the
      // image result reported it.
      uint8_t in[ZP_FREE_BUFFER_INPUT_SIZE];
      std::memcpy(in, &stream, 4);
      const uintptr_t addr = r.BufferAddress;
      std::memcpy(in + 4, &addr, sizeof addr);
      vp::DeviceIoControl(b.dev, IOCTL_ZP_FREE_BUFFER, in, sizeof in, nullptr, 0, nullptr, nullptr);
    }
    // The block id wraps from 0xFFFF to 1, so 0 is never used.
    block = block == 0xFFFF ? 1 : block + 1;
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  char what[64];
  std::snprintf(what, sizeof what, "stream, %u-byte packets", packetSize);
  Report(what, sent, bytes, secs, wireFps);
  std::printf("%-34s %llu images, %llu incomplete, receive runs %llu\n", "", static_cast<unsigned long long>(images),
              static_cast<unsigned long long>(incomplete),
              static_cast<unsigned long long>(vz::GetAdapterStats(b.adapter).receiveRuns));
  uint32_t in = stream;
  vp::DeviceIoControl(b.dev, IOCTL_ZP_CLOSE_STREAM, &in, 4, nullptr, 0, nullptr, nullptr);
  for (auto& ov : puts) {  // every hand-over has completed (cancelled) by now
    uint32_t n = 0;
    vp::GetOverlappedResult(b.dev, &ov, &n, true);
  }
}

// Injects 64 copies of the 12-byte datagram, runs the deferred calls once, then makes 64 receive
// requests of up to 600 bytes each. The receive results are not checked, so n counts injected
// datagrams.
void SocketRun(double seconds) {
  Bench b;
  ZP_ENDPOINT e{};
  e.Address = Ip("169.254.99.99");
  e.Port = htons(4212);
  uint32_t sock = 0;
  vp::DeviceIoControl(b.dev, IOCTL_ZP_OPEN_SOCKET, &e, sizeof e, &sock, 4, nullptr, nullptr);
  const uint8_t ack[12] = {0, 0, 0, 0x81, 0, 4, 0, 1, 0, 0, 0, 0};
  std::vector<uint8_t> f = Frame(ack, sizeof ack, 4212);
  std::vector<uint8_t> out(600);
  uint64_t n = 0;
  const auto t0 = Clock::now();
  double secs = 0;
  while (secs < seconds) {
    for (int i = 0; i < 64; ++i) b.model->ReceiveFromWire(f.data(), static_cast<uint32_t>(f.size()));
    b.queue->FlushDpcs();
    for (int i = 0; i < 64; ++i)
      vp::DeviceIoControl(b.dev, IOCTL_ZP_RECEIVE_DATA, &sock, 4, out.data(), 600, nullptr, nullptr);
    n += 64;
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  // Only the 12 datagram bytes count toward the payload rate here.
  Report("socket, 12-byte acknowledgements", n, n * 12, secs, 1'488'095);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2.0;
  if (const int code =
          vexabench::ParseRunSeconds(argc, argv,
                                     "Dedicated-NIC engine throughput on the software 8254x adapter, one "
                                     "thread: stream packets of 1500 and 9000 bytes, socket acknowledgements.",
                                     &seconds);
      code >= 0)
    return code;
  std::printf("dedicated-NIC engine on the software 8254x adapter, one thread\n");
  StreamRun(seconds, 1500, 81'274);  // 1 GbE: 1538 bytes on the wire per full packet
  StreamRun(seconds, 9000, 13'858);
  SocketRun(seconds);
  return 0;
}
