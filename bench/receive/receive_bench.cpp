// End-to-end receive benchmark. Cameras (vexa-sim), each in a network namespace of
// its own, stream over veth pairs into a namespace this program makes for itself;
// a receiver process takes the streams for a while and its CPU time (user +
// system, all threads) is divided by the packets it took. Receivers, in turn:
//   floor  the smallest receiver that does the necessary work: a bare TPACKET_V3
//          ring reader that checks the UDP port and copies each payload to its
//          place in an image buffer, and its UDP twin (recvmmsg, then the copy);
//   vexa   the library through its C interface (new-buffer events on an eventfd),
//          on the packet path named.
// Latency: a packet socket of this process stamps every trailer as it arrives;
// the vexa receiver notes when it wakes for each image; p50/p99 of the difference.
// Needs root (namespaces, packet sockets); prints why and exits 0 otherwise.
//
//   bench_receive [--seconds S] [--runs N] [--rate PPS] [--packet-size N] [--cameras N] ...
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <liburing.h>
#include <linux/ethtool.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <linux/udp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vexa/common/bootstrap.h"
#include "vexa/common/byteorder.h"
#include "vexa/common/gvcp.h"
#include "vexa/common/gvsp.h"
#include "vexa/gentl.h"
#include "vexa/tarvosetup/tarvosetup.h"

namespace vc = vexa::common;

namespace {

using Clock = std::chrono::steady_clock;

// The floor receivers' UDP sockets, ring filters and CameraControl all use this one port;
// CameraControl::Start writes it to the simulator's stream channel port register.
constexpr uint16_t kStreamPort = 12221;  // the floor's stream port (the library picks its own)
constexpr uint32_t kAcquisitionStart = 0xA010, kAcquisitionStop = 0xA014;  // the simulator's command registers
// Bounds --cameras and sizes the UDP floor's epoll event array, so one epoll_wait can report every
// camera's socket at once.
constexpr int kMaxCameras = 8;

// Settings of one invocation: the orchestrator fills them from the command line and passes most of
// them to each receiver child through ReceiverArgs, so both sides compute the same packets per
// image and buffer sizes.
struct Options {
  double seconds = 4;
  int runs = 3;
  // Divided by PacketsPerImage to get the frame rate handed to each simulator, e.g. 95000 / 195 ≈
  // 487 images/s with the defaults.
  double rate = 95000;  // packets per second per camera
  uint32_t packetSize = 1400;
  uint32_t width = 512, height = 512;
  int cameras = 1;
  // Each receiver allocates this many width × height buffers per camera and cycles through them.
  uint32_t buffers = 16;                  // image buffers per camera, the floor's and the library's
  int pinCameras = -1, pinReceiver = -1;  // processors the cameras and the receiver run on; -1: any
  // Comma list; main rejects any entry other than af_packet or udp, and each entry gets its own
  // rows of results.
  std::string paths = "af_packet,udp";
  bool floor = true, vexa = true;
  // Percentage passed to each simulator as --loss only when above zero.
  double loss = 0;
  uint32_t coalesceUs = 200;  // the UDP floor's pause after a wake-up that brought datagrams (as the library's path)
  // Floor variants: what each ring set-up and kernel receive option gives.
  uint32_t ringBlockKib = 1024, ringBlocks = 32, ringTimeoutMs = 2;
  // Only the UDP floor reads these; a busyPollUs of 0 leaves SO_BUSY_POLL unset.
  uint32_t udpBatch = 64, rcvbufKib = 8192, busyPollUs = 0;
  bool udpGro = false, udpUring = false;
  // VEXA_SIM_PATH is a macro supplied at build time; --sim overrides it.
  std::string sim = VEXA_SIM_PATH;
  // Also run the floor with a hand-off: a second thread woken per image, as an application is.
  bool handoffFloor = false;
  // Receiver role (internal): "floor-af_packet", "floor-udp", "handoff-af_packet", "handoff-udp",
  // "vexa-af_packet", "vexa-udp".
  bool handoff = false;  // set by the role
  // Empty in the orchestrator; main dispatches on it, and an unknown non-empty value makes the
  // program exit with 2.
  std::string role;
  // Passed by the orchestrator in the order of Topology::HostIfs, so camera index i in a receiver
  // is the same camera as interface i in the Observer.
  std::string interfaces;  // comma-separated host interfaces of the receiver
  // Given only to vexa receivers: the file the child writes its wake-ups to and OneRun reads back
  // for latency.
  std::string wakeFile;
  bool threads = false;
};

// Packets of one image: leader, payload, trailer.
uint32_t PacketsPerImage(const Options& o) {
  // Payload bytes each stream packet carries: the packet size less 36 header bytes. FloorCameras
  // uses the same stride to place payloads.
  const uint32_t stride = o.packetSize - 36;
  const uint64_t bytes = uint64_t{o.width} * o.height;
  // Ceiling division for the payload packets, plus the leader and the trailer. With the defaults,
  // 262144 bytes / 1364 is 192.2, so 193 payload packets and 195 in all.
  return static_cast<uint32_t>((bytes + stride - 1) / stride) + 2;
}

// CPU time of the process (or of the calling thread).
double CpuSeconds(int who = RUSAGE_SELF) {
  // RUSAGE_SELF covers all threads of the process; RUSAGE_THREAD, used by VexaReceiver, covers
  // only the caller.
  rusage u{};
  getrusage(who, &u);
  // User and system time are added, seconds and microseconds separately, and then the microseconds
  // are scaled.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// CPU time of each thread of this process by name (threads of one name added up), from the
// scheduler's own nanosecond count, and how many times each was put on a processor.
struct ThreadUse {
  double seconds = 0;
  double runs = 0;
};
// Keyed by the thread's comm name, so threads that share a name are summed into one entry. A
// thread whose files cannot be read still adds zeros under its possibly empty name.
std::map<std::string, ThreadUse> ThreadCpuSeconds() {
  std::map<std::string, ThreadUse> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    // Skips "." and "..", leaving one entry per thread id.
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    char name[64] = {};
    unsigned long long ns = 0, waited = 0, runs = 0;
    if (FILE* f = std::fopen((base + "/comm").c_str(), "r")) {
      if (!std::fgets(name, sizeof name, f)) name[0] = 0;
      std::fclose(f);
    }
    // comm ends with a newline, which is cut here so names print cleanly.
    name[std::strcspn(name, "\n")] = 0;
    if (FILE* f = std::fopen((base + "/schedstat").c_str(), "r")) {
      // schedstat holds nanoseconds on a processor, nanoseconds spent waiting to run, and the
      // number of times the thread was run. A line that does not parse counts as zero.
      if (std::fscanf(f, "%llu %llu %llu", &ns, &waited, &runs) != 3) ns = runs = 0;
      std::fclose(f);
    }
    out[name].seconds += static_cast<double>(ns) * 1e-9;
    out[name].runs += static_cast<double>(runs);
  }
  closedir(d);
  return out;
}

// With --threads: each thread's CPU per packet and its wake-ups per image since
// `before`, on standard error.
void PrintThreads(const Options& o, const std::map<std::string, ThreadUse>& before, double packets, double images) {
  // Nothing is printed without --threads, or when the window saw no packets or images, since
  // either would be a division by zero.
  if (!o.threads || packets <= 0 || images <= 0) return;
  // Threads that ended inside the window are in neither snapshot.
  for (const auto& [name, now] : ThreadCpuSeconds()) {
    auto was = before.find(name);
    // A thread that started inside the window has no earlier snapshot and counts from zero.
    const ThreadUse then = was == before.end() ? ThreadUse{} : was->second;
    // Example: 0.5 s of a thread's CPU over 400000 packets prints 1.250 us/packet; 2000 runs over
    // 1000 images prints 2.00 wake-ups/image.
    std::fprintf(stderr, "  %s: thread %-16s %.3f us/packet, %.2f wake-ups/image\n", o.role.c_str(), name.c_str(),
                 (now.seconds - then.seconds) / packets * 1e6, (now.runs - then.runs) / images);
  }
}

// CLOCK_REALTIME rather than the steady clock, because the receiver child's wake times are
// compared with SO_TIMESTAMPNS stamps taken by the Observer in another process, and those stamps
// are on the realtime clock.
int64_t RealtimeNs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Empty items are dropped, so "af_packet,,udp" and a trailing comma give the same list as
// "af_packet,udp".
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

// Used for the ip commands. All their output is thrown away, and success means exit status 0 from
// the shell.
bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// What a receiver reports on its standard output, one line:
// "RESULT packets cpu lost images incomplete seconds app-cpu".
struct Result {
  // Each figure covers only the measured window, after the warm-up.
  double packets = 0, cpu = 0, lost = 0, images = 0, incomplete = 0, seconds = 0;
  double appCpu = 0;  // the application's own thread (waits and takes the images); the floor: all of it
  bool ok = false;
};

// The orchestrator reads this line back with sscanf in OneRun, so the field order must stay the
// same on both sides.
void Report(const Result& r) {
  std::printf("RESULT %.0f %.6f %.0f %.0f %.0f %.6f %.6f\n", r.packets, r.cpu, r.lost, r.images, r.incomplete,
              r.seconds, r.appCpu);
  // The flush is needed because stdout is a pipe to the orchestrator, which blocks in Expect until
  // the line arrives.
  std::fflush(stdout);
}

// Sent once the receiver's sockets are open; OneRun waits for it before telling the floor's
// cameras to start streaming.
void SayReady() {
  std::printf("READY\n");
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Floor receivers. Each payload goes to offset (pid - 1) * stride of a per-camera
// image buffer; gaps in the packet ids are lost packets.

struct FloorCamera {
  // The application's buffers, one per image in turn, as many as the library's
  // receiver announces: the copy lands in memory as cold as the library's.
  std::vector<std::vector<uint8_t>> buffers;
  // Index of the buffer the current block's payloads land in; it moves on when a new block id
  // appears.
  size_t current = 0;
  uint32_t stride = 0;
  // lastBlock starts at 0, so a first block id of 0 uses buffers[0], and any other first id
  // advances to buffers[1].
  uint32_t lastBlock = 0, nextPid = 0;
  uint64_t packets = 0, lost = 0, images = 0;
  // Takes one GVSP packet (the UDP payload) of n bytes. Anything shorter than the GVSP header is
  // dropped without being counted.
  void Take(const uint8_t* g, uint32_t n) {
    if (n < vc::GVSP_HEADER_SIZE) return;
    ++packets;
    // Block id from bytes 2-3, format from byte 4 and packet id from the 24 bits of bytes 5-7, all
    // big-endian.
    const uint32_t block = vc::LoadBE16(g + 2);
    const uint8_t format = g[4];
    const uint32_t pid = vc::LoadBE24(g + 5);
    if (block != lastBlock) {
      lastBlock = block;
      nextPid = 0;
      // A change of block id, in either direction, starts a new image in the next buffer,
      // round-robin.
      current = (current + 1) % buffers.size();
    }
    // Example: after pid 5, nextPid is 6; a pid of 9 then counts 3 lost packets. A pid below
    // nextPid counts nothing and moves nextPid back.
    if (pid > nextPid) lost += pid - nextPid;
    nextPid = pid + 1;
    if (format == vc::GVSP_FORMAT_TRAILER) {
      ++images;
    } else if (format != vc::GVSP_FORMAT_LEADER && pid) {
      const size_t off = size_t{stride} * (pid - 1);
      const size_t len = n - vc::GVSP_HEADER_SIZE;
      std::vector<uint8_t>& image = buffers[current];
      // A payload that would run past the end of the buffer is counted but not copied.
      if (off + len <= image.size()) std::memcpy(image.data() + off, g + vc::GVSP_HEADER_SIZE, len);
    }
  }
};

struct FloorTotals {
  uint64_t packets = 0, lost = 0, images = 0;
};
// Totals over every camera. Measure calls this for its start and end snapshots and, with a
// hand-off, around every step.
FloorTotals Sum(const std::vector<FloorCamera>& cams) {
  FloorTotals t;
  for (const auto& c : cams) {
    t.packets += c.packets;
    t.lost += c.lost;
    t.images += c.images;
  }
  return t;
}

// Receives until `stop` with `step` (one wait and what it brings), measuring the
// window after the first packets and a short settling time.
// With o.handoff another thread stands for the application: each step that
// completed an image sets an eventfd that thread waits on with poll and resets,
// the least any receiver with a thread of its own must add for the application.
template <class Step>
Result Measure(const Options& o, std::vector<FloorCamera>& cams, Step rawStep) {
  // Non-blocking, so the reader thread's read after a spurious wake returns at once instead of
  // hanging.
  const int wake = o.handoff ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  std::atomic<bool> stop{false};
  std::thread app;
  if (wake >= 0)
    app = std::thread([&] {
      pthread_setname_np(pthread_self(), "application");
      pollfd p{wake, POLLIN, 0};
      while (!stop.load()) {
        if (poll(&p, 1, 50) <= 0) continue;
        uint64_t v;
        // One read resets the eventfd counter to zero, however many writes came before it.
        ssize_t n = read(wake, &v, sizeof v);
        (void)n;
      }
    });
  auto step = [&] {
    // The image count is compared before and after the step, so a step that completed several
    // images wakes the thread once.
    const uint64_t before = wake >= 0 ? Sum(cams).images : 0;
    rawStep();
    if (wake >= 0 && Sum(cams).images != before) {
      const uint64_t one = 1;
      ssize_t n = write(wake, &one, sizeof one);
      (void)n;
    }
  };
  // READY goes out before any packet is awaited, so the orchestrator can start the cameras.
  SayReady();
  // Waits up to 20 s for the first packet; if none comes, the loop still goes on to the window,
  // which then reports no packets.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Sum(cams).packets == 0 && Clock::now() < deadline) step();
  // A further half second of receiving before the window keeps start-up effects out of the
  // figures.
  const auto warm = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < warm) step();
  const FloorTotals a = Sum(cams);
  // Named after the warm-up, so PrintThreads lists the receiving thread as "floor" and the
  // hand-off thread as "application".
  pthread_setname_np(pthread_self(), "floor");
  const auto threads0 = ThreadCpuSeconds();
  // Process CPU, so the hand-off thread's time is included in the floor's cost.
  const double c0 = CpuSeconds();
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration<double>(o.seconds);
  while (Clock::now() < end) step();
  Result r;
  r.cpu = CpuSeconds() - c0;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const FloorTotals b = Sum(cams);
  r.packets = static_cast<double>(b.packets - a.packets);
  r.lost = static_cast<double>(b.lost - a.lost);
  r.images = static_cast<double>(b.images - a.images);
  r.ok = r.packets > 0;
  PrintThreads(o, threads0, r.packets, r.images);
  // The thread is stopped only after the figures are taken, so its shutdown stays outside the
  // window.
  stop.store(true);
  if (app.joinable()) app.join();
  if (wake >= 0) close(wake);
  return r;
}

std::vector<FloorCamera> FloorCameras(const Options& o, size_t n) {
  std::vector<FloorCamera> cams(n);
  for (auto& c : cams) {
    // Gives each camera o.buffers zero-filled buffers of width × height bytes, with the same
    // stride as PacketsPerImage.
    c.buffers.assign(o.buffers, std::vector<uint8_t>(size_t{o.width} * o.height, 0));
    c.stride = o.packetSize - 36;
  }
  return cams;
}

// The floor on packet rings: one filtered TPACKET_V3 ring per host interface, read in place, with
// each UDP payload handed to the camera of that interface.
int FloorAfPacket(const Options& o) {
  const std::vector<std::string> ifs = Split(o.interfaces);
  std::vector<FloorCamera> cams = FloorCameras(o, ifs.size());
  // o.ringBlockKib is in KiB and is shifted to bytes: 1024 KiB gives 1048576 bytes per block.
  const uint32_t blockBytes = o.ringBlockKib << 10, ringBlocks = o.ringBlocks;
  // One ring per interface. next is the block the reader waits on, since the kernel fills blocks
  // in order.
  struct Ring {
    int fd = -1;
    uint8_t* map = nullptr;
    uint32_t next = 0;
  };
  std::vector<Ring> rings(ifs.size());
  std::vector<pollfd> pfds;
  // Only UDP to the stream port reaches the ring (IPv4 header without options, as the camera sends).
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, vc::ETHERTYPE_IPV4, 0, 5),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 23), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 3),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 36), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kStreamPort, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0x40000),     BPF_STMT(BPF_RET | BPF_K, 0),
  };
  // Each BPF_JUMP skips to the final drop when its field does not match: ethertype at byte 12, IP
  // protocol at byte 23, UDP destination port at byte 36 (after a 14-byte Ethernet and a 20-byte
  // IPv4 header). Matching frames are kept up to 0x40000 bytes.
  sock_fprog prog{sizeof code / sizeof code[0], code};
  for (size_t i = 0; i < ifs.size(); ++i) {
    Ring& r = rings[i];
    r.fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    int v = TPACKET_V3;
    tpacket_req3 req{};
    req.tp_block_size = blockBytes;
    req.tp_block_nr = ringBlocks;
    // Fixed 16 KiB frames. frame_nr is derived so that it matches block size × blocks / frame
    // size, e.g. 64 frames per 1 MiB block × 32 blocks = 2048.
    req.tp_frame_size = 16384;
    req.tp_frame_nr = blockBytes / 16384 * ringBlocks;
    // Block retire time-out in ms: a block that is not full is handed to the reader after this
    // long, which bounds latency at low rates.
    req.tp_retire_blk_tov = o.ringTimeoutMs;
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    // The socket is opened with protocol 0, so it receives nothing until bind sets ETH_P_IP and
    // the interface.
    ll.sll_protocol = htons(ETH_P_IP);
    ll.sll_ifindex = static_cast<int>(if_nametoindex(ifs[i].c_str()));
    // The filter is attached before the ring exists. PACKET_VERSION must be set before
    // PACKET_RX_RING, or the ring gets the default version.
    if (r.fd < 0 || setsockopt(r.fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0 ||
        setsockopt(r.fd, SOL_PACKET, PACKET_VERSION, &v, sizeof v) != 0 ||
        setsockopt(r.fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0) {
      std::perror("floor: packet ring");
      return 1;
    }
    // The whole ring, ringBlocks blocks of blockBytes each, mapped shared with the kernel.
    void* m = mmap(nullptr, size_t{blockBytes} * ringBlocks, PROT_READ | PROT_WRITE, MAP_SHARED, r.fd, 0);
    if (m == MAP_FAILED || bind(r.fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) {
      std::perror("floor: map or bind");
      return 1;
    }
    r.map = static_cast<uint8_t*>(m);
    pfds.push_back({r.fd, POLLIN, 0});
  }
  // Quiet sockets on the stream port, so the host sends no port-unreachable back.
  std::vector<int> quiet;
  // These sockets are never read, and their drop-all filter discards every datagram. Because the
  // port is bound, the host does not answer with an ICMP port unreachable.
  for (size_t i = 0; i < ifs.size(); ++i) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sock_filter none = BPF_STMT(BPF_RET | BPF_K, 0);
    sock_fprog f{1, &none};
    setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &f, sizeof f);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kStreamPort);
    a.sin_addr.s_addr = htonl(0xA9FE0001u | (static_cast<uint32_t>(10 + i) << 8));  // 169.254.(10+i).1
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    quiet.push_back(fd);
  }
  auto step = [&] {
    bool any = false;
    for (size_t i = 0; i < rings.size(); ++i) {
      Ring& r = rings[i];
      // Only the block at r.next is examined, so one step hands over at most one block per
      // interface.
      auto* bd = reinterpret_cast<tpacket_block_desc*>(r.map + size_t{r.next} * blockBytes);
      // An acquire load of the status makes the packets the kernel wrote into the block visible
      // before they are read.
      if (!(__atomic_load_n(&bd->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER)) continue;
      any = true;
      // Packets in a block are chained: the first sits at offset_to_first_pkt, and each next one
      // tp_next_offset bytes after the previous header.
      auto* h = reinterpret_cast<tpacket3_hdr*>(reinterpret_cast<uint8_t*>(bd) + bd->hdr.bh1.offset_to_first_pkt);
      for (uint32_t k = 0; k < bd->hdr.bh1.num_pkts; ++k) {
        const uint8_t* f = reinterpret_cast<const uint8_t*>(h) + h->tp_mac;
        // The IPv4 header length comes from the low nibble of the byte right after the 14-byte
        // Ethernet header, in 4-byte words; a value of 5 gives 20 bytes.
        const uint32_t ihl = (f[14] & 0x0Fu) * 4;
        // The length check makes sure the UDP header lies inside the captured bytes before its
        // destination port is read; the GVSP packet starts after the 8-byte UDP header.
        if (h->tp_snaplen > 14 + ihl + 8 && vc::LoadBE16(f + 14 + ihl + 2) == kStreamPort)
          cams[i].Take(f + 14 + ihl + 8, h->tp_snaplen - 14 - ihl - 8);
        h = reinterpret_cast<tpacket3_hdr*>(reinterpret_cast<uint8_t*>(h) + h->tp_next_offset);
      }
      // The release store hands the block back to the kernel only after every read of it is done.
      // Without it the ring fills and the kernel drops packets.
      __atomic_store_n(&bd->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
      r.next = (r.next + 1) % ringBlocks;
    }
    // Sleeps in poll only when no ring had a ready block; the 50 ms bound keeps Measure's clock
    // checks running.
    if (!any) poll(pfds.data(), pfds.size(), 50);
  };
  Report(Measure(o, cams, step));
  return 0;
}

// Segments of one received datagram: with UDP_GRO the kernel may hand over several
// datagrams of one flow as one, each `segment` bytes but the last.
template <class Take>
void Segments(const uint8_t* data, uint32_t length, uint32_t segment, Take take) {
  // A segment size of 0 (no GRO control message) means the datagram is one packet. Example: 3000
  // bytes in segments of 1364 give pieces of 1364, 1364 and 272.
  if (!segment) segment = length;
  for (uint32_t off = 0; off < length; off += segment) take(data + off, std::min(segment, length - off));
}

int FloorUdpUring(const Options& o, const std::vector<int>& fds, std::vector<FloorCamera>& cams);

// The floor on UDP sockets: one bound socket per host interface, waited for with epoll and read
// with recvmmsg, or handed to FloorUdpUring with --udp-uring.
int FloorUdp(const Options& o) {
  const std::vector<std::string> ifs = Split(o.interfaces);
  std::vector<FloorCamera> cams = FloorCameras(o, ifs.size());
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds;
  for (size_t i = 0; i < ifs.size(); ++i) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Capped at 1<<20 KiB before the shift, so the byte count (at most 2^30) fits an int.
    // SO_RCVBUFFORCE can pass the system limit because the receiver runs as root.
    int size = static_cast<int>(std::min<uint32_t>(o.rcvbufKib, 1u << 20) << 10);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    int one = 1;
    // GRO and busy polling are optional: a failure prints a message and the floor goes on without
    // them.
    if (o.udpGro && setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one) != 0) std::perror("floor: UDP_GRO");
    int busy = static_cast<int>(o.busyPollUs);
    if (busy && setsockopt(fd, SOL_SOCKET, SO_BUSY_POLL, &busy, sizeof busy) != 0) std::perror("floor: SO_BUSY_POLL");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kStreamPort);
    // The host-end address of camera i's veth, 169.254.(10+i).1, the same as Topology::HostIp.
    a.sin_addr.s_addr = htonl(0xA9FE0001u | (static_cast<uint32_t>(10 + i) << 8));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("floor: bind");
      return 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The camera index travels in the event, so the step knows which socket and FloorCamera to
    // use.
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  // The io_uring variant reuses these bound sockets and cameras; the epoll set goes unused then.
  if (o.udpUring) return FloorUdpUring(o, fds, cams);
  const int batch = static_cast<int>(o.udpBatch);
  // A coalesced datagram can be up to 64 KiB.
  const size_t slot = o.udpGro ? 65536 : o.packetSize;
  std::vector<uint8_t> slots(static_cast<size_t>(batch) * slot);
  std::vector<mmsghdr> msgs(static_cast<size_t>(batch));
  std::vector<iovec> iov(static_cast<size_t>(batch));
  // Room for each message's UDP_GRO control message, attached only when GRO is on.
  constexpr size_t kControl = CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(int));
  std::vector<uint8_t> control(static_cast<size_t>(batch) * kControl);
  // Rebuilds every message header. recvmmsg shrinks msg_controllen to what it wrote, so with GRO
  // the headers must be re-armed before the next call; without GRO, nothing it changes is read
  // back as input.
  auto arm = [&] {
    for (size_t i = 0; i < msgs.size(); ++i) {
      iov[i] = {slots.data() + i * slot, slot};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (o.udpGro) {
        msgs[i].msg_hdr.msg_control = control.data() + i * kControl;
        msgs[i].msg_hdr.msg_controllen = kControl;
      }
    }
  };
  arm();
  uint64_t datagrams = 0, coalesced = 0;
  auto step = [&] {
    epoll_event evs[kMaxCameras];
    // At most one event per camera socket; the 50 ms time-out keeps Measure's clock checks running
    // when nothing arrives.
    const int n = epoll_wait(ep, evs, kMaxCameras, 50);
    int total = 0;
    for (int e = 0; e < n; ++e) {
      const uint32_t i = evs[e].data.u32;
      for (;;) {
        // Drains one socket in batches; MSG_DONTWAIT makes an empty socket return at once.
        const int got = recvmmsg(fds[i], msgs.data(), static_cast<unsigned>(batch), MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        total += got;
        for (int k = 0; k < got; ++k) {
          uint32_t segment = 0;
          if (o.udpGro)
            for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[k].msg_hdr); c; c = CMSG_NXTHDR(&msgs[k].msg_hdr, c))
              if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
                int v = 0;
                std::memcpy(&v, CMSG_DATA(c), sizeof v);
                segment = static_cast<uint32_t>(v);
              }
          ++datagrams;
          // A datagram longer than its segment size held more than one packet.
          if (segment && segment < msgs[k].msg_len) ++coalesced;
          Segments(slots.data() + static_cast<size_t>(k) * slot, msgs[k].msg_len, segment,
                   [&](const uint8_t* g, uint32_t len) { cams[i].Take(g, len); });
        }
        if (o.udpGro) arm();
        // A batch that came back short means the socket is empty for now.
        if (got < batch) break;
      }
    }
    // After a wake-up that brought datagrams, the step sleeps coalesceUs so more datagrams queue
    // and the next wake takes a bigger batch. At 95000 packets/s, 200 µs lets about 19 gather per
    // camera.
    if (total && o.coalesceUs) {
      const timespec pause{0, static_cast<long>(o.coalesceUs) * 1000};
      nanosleep(&pause, nullptr);
    }
  };
  Report(Measure(o, cams, step));
  // The coalescing count goes to standard error, leaving stdout for the READY and RESULT lines.
  if (o.udpGro)
    std::fprintf(stderr, "floor: %llu of %llu datagrams came coalesced\n", static_cast<unsigned long long>(coalesced),
                 static_cast<unsigned long long>(datagrams));
  return 0;
}

// The UDP floor on io_uring: one multishot receive per socket into a ring of
// provided buffers; each completion is one datagram.
int FloorUdpUring(const Options& o, const std::vector<int>& fds, std::vector<FloorCamera>& cams) {
  io_uring ring{};
  // 256 submission entries, more than the one multishot receive per camera needs (at most
  // kMaxCameras).
  if (io_uring_queue_init(256, &ring, 0) != 0) {
    std::fprintf(stderr, "floor: io_uring_queue_init failed\n");
    return 1;
  }
  // Buffers in each camera's provided-buffer ring; the count must be a power of two for
  // io_uring_buf_ring_mask.
  constexpr unsigned kBuffers = 1024;
  const size_t slot = o.packetSize;
  std::vector<std::vector<uint8_t>> pools;
  std::vector<io_uring_buf_ring*> rings;
  for (size_t i = 0; i < fds.size(); ++i) {
    // The ring of buffer descriptors needs page-aligned memory, which an anonymous mapping gives.
    void* mem =
        mmap(nullptr, kBuffers * sizeof(io_uring_buf), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return 1;
    auto* br = static_cast<io_uring_buf_ring*>(mem);
    io_uring_buf_ring_init(br);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<uintptr_t>(br);
    reg.ring_entries = kBuffers;
    // The buffer group id is the camera index, so each socket's receives draw only from its own
    // pool.
    reg.bgid = static_cast<uint16_t>(i);
    if (int err = io_uring_register_buf_ring(&ring, &reg, 0); err != 0) {
      std::fprintf(stderr, "floor: provided-buffer ring: %s\n", std::strerror(-err));
      return 1;
    }
    pools.emplace_back(kBuffers * slot);
    // Buffer b is the b-th packetSize slot of the pool. All 1024 are added, then made visible to
    // the kernel with one advance.
    for (unsigned b = 0; b < kBuffers; ++b)
      io_uring_buf_ring_add(br, pools[i].data() + b * slot, static_cast<unsigned>(slot), static_cast<uint16_t>(b),
                            io_uring_buf_ring_mask(kBuffers), static_cast<int>(b));
    io_uring_buf_ring_advance(br, kBuffers);
    rings.push_back(br);
  }
  auto arm = [&](size_t i) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    // Length 0 with IOSQE_BUFFER_SELECT: each completion takes a whole buffer of the group, so a
    // datagram of up to packetSize bytes fits.
    io_uring_prep_recv_multishot(sqe, fds[i], nullptr, 0, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = static_cast<uint16_t>(i);
    // The user data carries the camera index back in every completion.
    io_uring_sqe_set_data64(sqe, i);
  };
  for (size_t i = 0; i < fds.size(); ++i) arm(i);
  io_uring_submit(&ring);
  auto step = [&] {
    io_uring_cqe* cqe = nullptr;
    __kernel_timespec wait{0, 50'000'000};
    // A time-out or error ends the step without touching the queue; the 50 ms matches the other
    // floors.
    if (io_uring_wait_cqe_timeout(&ring, &cqe, &wait) != 0) return;
    unsigned head = 0, seen = 0;
    bool rearm = false;
    io_uring_for_each_cqe(&ring, head, cqe) {
      ++seen;
      const size_t i = io_uring_cqe_get_data64(cqe);
      // The buffer id sits in the upper bits of the completion flags; only completions with data
      // and a buffer are taken.
      if (cqe->res > 0 && (cqe->flags & IORING_CQE_F_BUFFER)) {
        const auto b = static_cast<uint16_t>(cqe->flags >> IORING_CQE_BUFFER_SHIFT);
        cams[i].Take(pools[i].data() + b * slot, static_cast<uint32_t>(cqe->res));
        // The buffer is given back to the ring as soon as it is copied out, so the multishot
        // receive does not run out.
        io_uring_buf_ring_add(rings[i], pools[i].data() + b * slot, static_cast<unsigned>(slot), b,
                              io_uring_buf_ring_mask(kBuffers), 0);
        io_uring_buf_ring_advance(rings[i], 1);
      }
      // Without IORING_CQE_F_MORE the multishot receive has ended and would deliver nothing more,
      // so it is queued again and submitted after the loop.
      if (!(cqe->flags & IORING_CQE_F_MORE)) {
        arm(i);
        rearm = true;
      }
    }
    // Marks every completion the loop walked as consumed, in one go.
    io_uring_cq_advance(&ring, seen);
    if (rearm) io_uring_submit(&ring);
    if (seen && o.coalesceUs) {
      const timespec pause{0, static_cast<long>(o.coalesceUs) * 1000};
      nanosleep(&pause, nullptr);
    }
  };
  Report(Measure(o, cams, step));
  io_uring_queue_exit(&ring);
  return 0;
}

// ---------------------------------------------------------------------------
// The library through its C interface: one device and data stream per camera,
// all buffers' new-buffer events on one eventfd each, waited for with poll.

struct VexaCamera {
  // Handles of one camera, opened in this order in VexaReceiver and closed in reverse at the end.
  IF_HANDLE iface = nullptr;
  DEV_HANDLE dev = nullptr;
  DS_HANDLE ds = nullptr;
  EVENT_HANDLE ev = nullptr;
  // The eventfd the library is given for this camera's new-buffer events; the receiver polls it.
  int fd = -1;
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<BUFFER_HANDLE> handles;
};

// Writes one big-endian 32-bit register through the device's port and returns the first failing
// GenTL error.
GC_ERROR WriteReg(DEV_HANDLE dev, uint32_t address, uint32_t value) {
  PORT_HANDLE port = nullptr;
  GC_ERROR e = DevGetPort(dev, &port);
  if (e != GC_ERR_SUCCESS) return e;
  uint8_t b[4];
  vc::StoreBE32(b, value);
  uint32_t size = 4;
  return GCWriteData(port, address, b, &size);
}

// Reads one 64-bit stream statistic; on failure it returns 0, since v starts at 0.
uint64_t StreamStat(DS_HANDLE ds, STREAM_INFO_CMD cmd) {
  uint64_t v = 0;
  uint32_t size = sizeof v;
  DSGetStreamInfo(ds, cmd, nullptr, &v, &size);
  return v;
}

// The library receiver: sets the chosen packet path in the settings store, opens one device and
// stream per host interface, and takes every filled buffer from the new-buffer events until the
// window ends.
int VexaReceiver(const Options& o, const std::string& path) {
  const std::vector<std::string> ifs = Split(o.interfaces);
  // The packet path of every adapter the engine serves, for this process's settings store.
  std::vector<TARVO_BINDING_ITEM> items(TARVO_MAX_BINDINGS);
  uint32_t count = 0;
  TarvoSetupControlBindings(1, items.data(), &count);
  // Names are read up to 1024 characters or a NUL, each character masked to 7 bits to form a
  // narrow string. count is also held to the array's size.
  for (uint32_t i = 0; i < count && i < items.size(); ++i) {
    std::string n;
    for (size_t k = 0; k < 1024 && items[i].name[k]; ++k) n.push_back(static_cast<char>(items[i].name[k] & 0x7F));
    // These settings are written under VEXA_CONFIG_DIR, which Orchestrate set before spawning this
    // child, and before TLOpen is called.
    TarvoSetupSetBackend(n.c_str(), path.c_str());
    TarvoSetupSetBlockTimeout(n.c_str(), o.ringTimeoutMs);  // the floor's ring time-out, for a like comparison
  }
  TL_HANDLE tl = nullptr;
  if (TLOpen(&tl) != GC_ERR_SUCCESS) {
    std::fprintf(stderr, "vexa: TLOpen failed\n");
    return 1;
  }
  uint32_t numIfaces = 0;
  TLGetNumInterfaces(tl, &numIfaces);
  std::vector<VexaCamera> cams(ifs.size());
  const size_t payload = size_t{o.width} * o.height;
  for (size_t c = 0; c < ifs.size(); ++c) {
    VexaCamera& cam = cams[c];
    // Walks the transport layer's interfaces until one named "Filter\" plus the host interface
    // name yields an open device.
    for (uint32_t i = 0; i < numIfaces && !cam.dev; ++i) {
      char name[256];
      uint32_t size = sizeof name;
      if (TLGetInterfaceName(tl, i, name, &size) != GC_ERR_SUCCESS) continue;
      if (std::string(name) != "Filter\\" + ifs[c]) continue;
      if (TLOpenInterface(tl, name, &cam.iface) != GC_ERR_SUCCESS) continue;
      uint32_t numDevices = 0;
      TLGetNumDevices(cam.iface, &numDevices);
      char dname[256];
      size = sizeof dname;
      // Only the first device found on the interface is opened, with exclusive control.
      if (numDevices && TLGetDeviceName(cam.iface, 0, dname, &size) == GC_ERR_SUCCESS)
        TLOpenDevice(cam.iface, dname, DEVICE_ACCESS_EXCLUSIVE_CONTROL, &cam.dev);
    }
    if (!cam.dev) {
      std::fprintf(stderr, "vexa: no camera on Filter\\%s\n", ifs[c].c_str());
      return 1;
    }
    if (DevCreateDataStream(cam.dev, 0, &cam.ds) != GC_ERR_SUCCESS) {
      std::fprintf(stderr, "vexa: no data stream on %s\n", ifs[c].c_str());
      return 1;
    }
    // Application-owned buffers of width × height bytes, announced to the stream and all queued
    // before acquisition starts.
    cam.buffers.assign(o.buffers, std::vector<uint8_t>(payload));
    cam.handles.assign(o.buffers, nullptr);
    for (uint32_t i = 0; i < o.buffers; ++i) {
      DSAnnounceBuffer(cam.ds, cam.buffers[i].data(), payload, nullptr, &cam.handles[i]);
      DSQueueBuffer(cam.ds, cam.handles[i]);
    }
    cam.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The event is registered before acquisition starts, so no new-buffer event comes before it.
    // The stream starts first, then the start is written to the camera's command register.
    if (GCRegisterEvent(cam.ds, EVENT_TYPE_NEW_BUFFER, cam.fd, &cam.ev) != GC_ERR_SUCCESS ||
        DSStartAcquisition(cam.ds, 0, UINT64_MAX) != GC_ERR_SUCCESS || WriteReg(cam.dev, kAcquisitionStart, 1)) {
      std::fprintf(stderr, "vexa: acquisition does not start on %s\n", ifs[c].c_str());
      return 1;
    }
  }
  std::vector<pollfd> pfds;
  for (auto& cam : cams) pfds.push_back({cam.fd, POLLIN, 0});
  uint64_t images = 0;
  // Wake-ups: (camera, image timestamp, wake time), written out after the window.
  struct Wake {
    uint32_t camera;
    uint64_t timestamp;
    int64_t at;
  };
  std::vector<Wake> wakes;
  // Reserved once; the capacity check in step stops recording at 65536 wake-ups, so the vector
  // never reallocates inside the window.
  wakes.reserve(1 << 16);
  bool recording = false;
  // With --threads: time spent in the library's calls (they do not block), per kind;
  // without it the measured loop reads no clock for them.
  double inGet = 0, inInfo = 0, inQueue = 0;
  // Without --threads the call runs with no clock read; with it, the call's wall time is added to
  // `total`.
  auto timed = [&](double& total, auto&& call) {
    if (!o.threads) return call();
    const int64_t t0 = RealtimeNs();
    call();
    total += static_cast<double>(RealtimeNs() - t0) * 1e-9;
  };
  auto step = [&] {
    // The 50 ms time-out, as in the floors, keeps the clock checks in the loops running.
    if (poll(pfds.data(), pfds.size(), 50) <= 0) return;
    // One stamp per wake: every image taken in this wake gets the same time, and latency is
    // measured from trailer arrival to it.
    const int64_t now = RealtimeNs();
    for (size_t c = 0; c < cams.size(); ++c) {
      if (!(pfds[c].revents & POLLIN)) continue;
      // One eventfd signal may stand for several buffers: take every one that is there.
      for (;;) {
        BUFFER_HANDLE filled = nullptr;
        uint32_t size = sizeof filled;
        // An incomplete image is still a buffer to requeue.
        timed(inGet, [&] { GCGetEventData(cams[c].ev, &filled, &size); });
        // No buffer left for this camera ends the drain.
        if (!filled) break;
        ++images;
        if (recording && wakes.size() < wakes.capacity()) {
          uint64_t ts = 0;
          uint32_t eight = 8;
          // The buffer's timestamp is the key OneRun uses to find the trailer arrival the Observer
          // saw for the same image.
          timed(inInfo, [&] { DSGetBufferInfo(cams[c].ds, filled, BUFFER_INFO_TIMESTAMP, nullptr, &ts, &eight); });
          wakes.push_back({static_cast<uint32_t>(c), ts, now});
        }
        // Every buffer taken is queued again, complete or not, so the library keeps all o.buffers
        // to fill.
        timed(inQueue, [&] { DSQueueBuffer(cams[c].ds, filled); });
      }
    }
  };
  SayReady();
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (images == 0 && Clock::now() < deadline) step();
  const auto warm = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < warm) step();
  auto totals = [&](STREAM_INFO_CMD cmd) {
    uint64_t t = 0;
    for (auto& cam : cams) t += StreamStat(cam.ds, cmd);
    return static_cast<double>(t);
  };
  // Stream statistics are totals since start; the window uses differences against these snapshots.
  const double lost0 = totals(STREAM_INFO_PACKETS_MISSING), inc0 = totals(STREAM_INFO_IMAGES_INCOMPLETE);
  const uint64_t images0 = images;
  recording = true;
  // Named after the warm-up, so PrintThreads tells this thread apart from the library's own.
  pthread_setname_np(pthread_self(), "application");
  const auto threads0 = ThreadCpuSeconds();
  inGet = inInfo = inQueue = 0;
  // Process CPU, library threads included, and this thread's own CPU; the second is reported as
  // appCpu.
  const double c0 = CpuSeconds(), a0 = CpuSeconds(RUSAGE_THREAD);
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration<double>(o.seconds);
  while (Clock::now() < end) step();
  Result r;
  r.cpu = CpuSeconds() - c0;
  r.appCpu = CpuSeconds(RUSAGE_THREAD) - a0;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.images = static_cast<double>(images - images0);
  // Packets are derived from whole images rather than counted, e.g. 1000 images × 195 = 195000
  // packets.
  r.packets = r.images * PacketsPerImage(o);
  PrintThreads(o, threads0, r.packets, r.images);
  if (o.threads && r.images > 0)
    std::fprintf(stderr, "  %s: per image: GCGetEventData %.2f us, DSGetBufferInfo %.2f us, DSQueueBuffer %.2f us\n",
                 o.role.c_str(), inGet / r.images * 1e6, inInfo / r.images * 1e6, inQueue / r.images * 1e6);
  // Missing packets not made good by resends; a late duplicate can take one off.
  r.lost = std::max(0.0, totals(STREAM_INFO_PACKETS_MISSING) - lost0);
  r.incomplete = totals(STREAM_INFO_IMAGES_INCOMPLETE) - inc0;
  // The wake file is written after the window, so file writes stay out of the measured CPU.
  if (!o.wakeFile.empty()) {
    if (FILE* f = std::fopen(o.wakeFile.c_str(), "w")) {
      for (const Wake& w : wakes)
        std::fprintf(f, "%u %llu %lld\n", w.camera, static_cast<unsigned long long>(w.timestamp),
                     static_cast<long long>(w.at));
      std::fclose(f);
    }
  }
  // RESULT goes out before teardown, so OneRun can stop waiting while the handles are closed.
  Report(r);
  for (auto& cam : cams) {
    // The camera is told to stop first, then the stream; the event and buffers are released before
    // the stream and device close.
    WriteReg(cam.dev, kAcquisitionStop, 1);
    DSStopAcquisition(cam.ds, 0);
    GCUnregisterEvent(cam.ev, nullptr);
    for (BUFFER_HANDLE h : cam.handles) DSRevokeBuffer(cam.ds, h, nullptr, nullptr);
    DSClose(cam.ds);
    DevClose(cam.dev);
    TLCloseInterface(cam.iface);
    close(cam.fd);
  }
  TLClose(tl);
  return 0;
}

// ---------------------------------------------------------------------------
// The orchestrator: namespaces, cameras, the latency observer, the runs.

bool SetGro(const std::string& ifname) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // ETHTOOL_SGRO with data 1 turns on generic receive offload for the named interface through the
  // ethtool ioctl; any socket serves for the ioctl.
  ethtool_value v{ETHTOOL_SGRO, 1};
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", ifname.c_str());
  req.ifr_data = reinterpret_cast<char*>(&v);
  const bool ok = ioctl(fd, SIOCETHTOOL, &req) == 0;
  close(fd);
  return ok;
}

class Topology {
 public:
  // Builds the test network: a host-side namespace that this process enters and, per camera, a
  // namespace holding one end of a veth pair. Any failing step returns with ok() false.
  Topology(const Options& o) : o_(o) {
    // Namespace names carry pid % 100000 so that runs at the same time differ; a stale namespace
    // of the same name is deleted first.
    const int id = static_cast<int>(getpid() % 100000);
    host_ = "vxrbh" + std::to_string(id);
    Run("ip netns del " + host_);
    if (!Run("ip netns add " + host_)) return;
    const std::string path = "/var/run/netns/" + host_;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // setns moves this process, and every child it forks afterwards, into the host namespace,
    // where the Observer and the receivers work.
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
    close(fd);
    Run("ip link set lo up");
    const uint32_t mtu = std::max<uint32_t>(1500, o.packetSize);
    for (int i = 0; i < o.cameras; ++i) {
      const std::string s = std::to_string(i);
      // The veth names hold no pid: they live in this program's own namespaces, where no other
      // run's links are.
      const std::string ns = "vxrbc" + std::to_string(id) + "_" + s, h = "vxrb" + s + "h", c = "vxrb" + s + "c";
      // A /24 per camera: the host end is .1 and the camera end .2.
      const std::string net = "169.254." + std::to_string(10 + i) + ".";
      // cams_ gets the name before the namespace is made, so the destructor deletes it even when a
      // later step fails.
      Run("ip netns del " + ns);
      cams_.push_back(ns);
      // The camera end has the MAC address the simulator reports: resend requests on the
      // packet path go to that address.
      if (!Run("ip netns add " + ns) ||
          !Run("ip link add " + h + " mtu " + std::to_string(mtu) + " type veth peer name " + c + " mtu " +
               std::to_string(mtu) + " address " + CameraMac(i) + " netns " + ns) ||
          !Run("ip addr add " + net + "1/24 brd + dev " + h) || !Run("ip link set " + h + " up") ||
          !Run("ip -n " + ns + " addr add " + net + "2/24 brd + dev " + c) ||
          !Run("ip -n " + ns + " link set " + c + " up") || !Run("ip -n " + ns + " link set lo up"))
        return;
      // A veth coalesces (GRO) only when asked to; a real adapter usually has it on.
      if (o.udpGro && !SetGro(h)) std::fprintf(stderr, "bench_receive: GRO stays off on %s\n", h.c_str());
      // Only fully set-up host ends are listed; the receivers and the Observer use this list.
      hostIfs_.push_back(h);
    }
    usleep(300 * 1000);
    ok_ = true;
  }
  ~Topology() {
    // Deleting a namespace removes the veth ends inside it, and with them their peers.
    for (const auto& ns : cams_) Run("ip netns del " + ns);
    Run("ip netns del " + host_);
  }
  bool ok() const { return ok_; }
  const std::vector<std::string>& HostIfs() const { return hostIfs_; }
  const std::string& CameraNs(int i) const { return cams_[static_cast<size_t>(i)]; }
  // Camera i's address; it must agree with the addresses given in the constructor and to the
  // simulator.
  static std::string CameraIp(int i) { return "169.254." + std::to_string(10 + i) + ".2"; }
  static std::string CameraMac(int i) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:76:72:62:%02x:02", 10 + i);
    return mac;
  }
  static uint32_t HostIp(int i) { return 0xA9FE0001u | (static_cast<uint32_t>(10 + i) << 8); }

 private:
  const Options& o_;
  std::string host_;
  std::vector<std::string> cams_, hostIfs_;
  bool ok_ = false;
};

// A running child: its pid and the read end of its standard output.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

// `cpu` >= 0: the child runs on that processor only.
Child Spawn(const std::vector<std::string>& argv, bool quietStdout = false, int cpu = -1) {
  // O_CLOEXEC keeps the pipe out of other children. dup2 onto fd 1 clears the flag on the copy, so
  // the child's stdout survives exec.
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    if (cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("bench_receive: sched_setaffinity");
    }
    // With quietStdout the child writes to /dev/null, and the returned out, still reading the
    // pipe, just sees end of file.
    dup2(quietStdout ? open("/dev/null", O_WRONLY) : p[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Exits with 127 if exec fails, as shells do for a missing command.
    _exit(127);
  }
  // The parent closes the write end, so reading out hits end of file when the child exits.
  close(p[1]);
  return {pid, fdopen(p[0], "r")};
}

// Reads lines until one starts with `what`; false at the end of the output.
bool Expect(Child& c, const char* what, std::string* line) {
  char buf[512];
  // Lines not starting with `what` are read and discarded; a null out (failed pipe) returns false
  // at once.
  while (c.out && std::fgets(buf, sizeof buf, c.out)) {
    if (std::strncmp(buf, what, std::strlen(what)) == 0) {
      *line = buf;
      return true;
    }
  }
  return false;
}

void Reap(Child& c) {
  // The pipe is closed before waiting, so the child cannot block on a full pipe while the parent
  // waits.
  if (c.out) std::fclose(c.out);
  c.out = nullptr;
  if (c.pid > 0) waitpid(c.pid, nullptr, 0);
  c.pid = -1;
}

// CPU seconds a process has used so far (all its threads).
double ProcessCpu(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  char buf[1024] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // Searched from the end, because the command name in parentheses may itself contain ')' or
  // spaces.
  const char* p = std::strrchr(buf, ')');
  unsigned long long ut = 0, st = 0;
  // After ") " come the state letter and 10 skipped numbers; the next two are utime and stime in
  // clock ticks, fields 14 and 15 of the stat line.
  if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2) return 0;
  // Ticks are turned into seconds with the system's clock-tick rate.
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Minimal control of a simulated camera for the floor receivers: control
// privilege without heartbeat, stream channel 0 to the host, start and stop.
class CameraControl {
 public:
  // GVCP commands go by UDP to the camera's control port; each recv waits at most 300 ms for a
  // reply.
  explicit CameraControl(const std::string& ip) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(vc::GVCP_PORT);
    inet_pton(AF_INET, ip.c_str(), &to_.sin_addr);
    timeval tv{0, 300000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~CameraControl() { close(fd_); }
  // Writes one register and returns whether the camera acknowledged it with success, over up to 5
  // tries, each with a fresh request id.
  bool Write(uint32_t address, uint32_t value) {
    uint8_t cmd[64], ack[64];
    for (int attempt = 0; attempt < 5; ++attempt) {
      // Request ids run 1, 2, and so on, skipping 0 on wrap-around.
      const uint16_t id = ++req_ ? req_ : ++req_;
      const size_t n = vc::BuildWriteRegCmd(cmd, sizeof cmd, id, &address, &value, 1);
      sendto(fd_, cmd, n, 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
      for (;;) {
        const ssize_t got = recv(fd_, ack, sizeof ack, 0);
        // A time-out or error ends this try and resends; acks carrying another id, such as late
        // ones for earlier tries, are skipped.
        if (got < 0) break;
        vc::GvcpAckView v;
        if (vc::ParseGvcpAck(ack, static_cast<size_t>(got), &v) == vc::ParseStatus::kOk && v.ack_id == id)
          return v.status == vc::GEV_STATUS_SUCCESS;
      }
    }
    return false;
  }
  bool Start(uint32_t hostIp, uint32_t packetSize) {
    // Order matters: control privilege first, then heartbeat off so nothing has to keep the
    // privilege alive, then stream channel 0's packet size, destination address and port, and last
    // the acquisition start.
    return Write(vc::GEV_REG_CCP, vc::GEV_CCP_CONTROL_ACCESS) &&
           Write(vc::GEV_REG_GVCP_CONFIGURATION, vc::GEV_GVCP_CONFIG_HEARTBEAT_DISABLE) &&
           Write(vc::GEV_REG_SCPS0, packetSize) && Write(vc::GEV_REG_SCDA0, hostIp) &&
           Write(vc::GEV_REG_SCP0, kStreamPort) && Write(kAcquisitionStart, 1);
  }
  // Reverse order: acquisition off, stream port cleared, control privilege given up; the results
  // are not checked.
  void Stop() {
    Write(kAcquisitionStop, 1);
    Write(vc::GEV_REG_SCP0, 0);
    Write(vc::GEV_REG_CCP, 0);
  }

 private:
  int fd_ = -1;
  sockaddr_in to_{};
  uint16_t req_ = 0;
};

// Stamps each image's leader and trailer as they arrive on the host interfaces:
// (camera, leader timestamp) -> trailer arrival.
class Observer {
 public:
  // Runs in the orchestrator beside the receiver, with its own packet socket per host interface,
  // so it sees the frames independently; the camera index is the interface index.
  explicit Observer(const std::vector<std::string>& ifs) {
    // UDP whose GVSP format byte (IPv4 header without options) is leader (1) or trailer (2).
    static sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, vc::ETHERTYPE_IPV4, 0, 6),
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 23),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 4),
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 46),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 128),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    // A format of 1 jumps over the trailer test straight to accept; kept frames are cut to 128
    // bytes, enough for the headers and the leader's timestamp.
    sock_fprog prog{sizeof code / sizeof code[0], code};
    for (size_t i = 0; i < ifs.size(); ++i) {
      int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IP));
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
      // SO_TIMESTAMPNS attaches each frame's nanosecond receive time as a control message; it is
      // the arrival time latency is measured from.
      setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
      sockaddr_ll ll{};
      ll.sll_family = AF_PACKET;
      ll.sll_protocol = htons(ETH_P_IP);
      ll.sll_ifindex = static_cast<int>(if_nametoindex(ifs[i].c_str()));
      bind(fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll);
      fds_.push_back({fd, POLLIN, 0});
    }
    // The last entry of fds_; the destructor's write to it ends Loop.
    stop_ = eventfd(0, EFD_CLOEXEC);
    fds_.push_back({stop_, POLLIN, 0});
    // The thread starts only after fds_ is complete, since Loop reads it without the lock.
    thread_ = std::thread([this] { Loop(); });
  }
  ~Observer() {
    uint64_t one = 1;
    ssize_t r = write(stop_, &one, sizeof one);
    (void)r;
    thread_.join();
    for (auto& p : fds_) close(p.fd);
  }
  // Called before each run, so one run's leaders and arrivals are not matched with another's.
  void Clear() {
    std::lock_guard lk(m_);
    arrivals_.clear();
    leaderTs_.clear();
  }
  // Trailer arrival of the image with this leader timestamp, or 0.
  int64_t ArrivalOf(uint32_t camera, uint64_t timestamp) {
    // Keyed by camera and leader timestamp. OneRun passes the timestamp the library gave for the
    // buffer, and a result of 0 makes it skip that image.
    std::lock_guard lk(m_);
    auto it = arrivals_.find({camera, timestamp});
    return it == arrivals_.end() ? 0 : it->second;
  }

 private:
  void Loop() {
    uint8_t buf[256];
    alignas(cmsghdr) uint8_t control[128];
    for (;;) {
      // The 200 ms time-out only repeats the loop; a poll error ends the thread.
      if (poll(fds_.data(), fds_.size(), 200) < 0) return;
      // The stop eventfd is checked first, so the destructor's signal ends the thread even while
      // frames keep coming.
      if (fds_.back().revents & POLLIN) return;
      for (size_t i = 0; i + 1 < fds_.size(); ++i) {
        if (!(fds_[i].revents & POLLIN)) continue;
        for (;;) {
          iovec iov{buf, sizeof buf};
          msghdr h{};
          h.msg_iov = &iov;
          h.msg_iovlen = 1;
          h.msg_control = control;
          h.msg_controllen = sizeof control;
          const ssize_t n = recvmsg(fds_[i].fd, &h, MSG_DONTWAIT);
          // Both "nothing left" (a negative result) and a frame shorter than 54 bytes end the
          // drain of this socket.
          if (n < 54) break;
          int64_t at = 0;
          for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
              timespec ts;
              std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
              at = int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
            }
          // The GVSP packet starts 42 bytes in: 14 bytes Ethernet, 20 IPv4 without options (as the
          // filter assumes), 8 UDP.
          const uint8_t* g = buf + 42;
          const uint32_t block = vc::LoadBE16(g + 2);
          const auto cam = static_cast<uint32_t>(i);
          std::lock_guard lk(m_);
          // A leader must reach byte 62 so its 64-bit timestamp at GVSP bytes 12-19 is captured;
          // it is stored per camera and block id.
          if (g[4] == vc::GVSP_FORMAT_LEADER && n >= 42 + 8 + 12) {
            leaderTs_[{cam, block}] = (uint64_t{vc::LoadBE32(g + 12)} << 32) | vc::LoadBE32(g + 16);
          } else if (g[4] == vc::GVSP_FORMAT_TRAILER) {
            auto it = leaderTs_.find({cam, block});
            // A trailer maps its block back to the leader's timestamp and records its own arrival.
            // With no leader seen, the image is skipped, and at 1000000 entries nothing more is
            // added.
            if (it != leaderTs_.end() && arrivals_.size() < 1'000'000) arrivals_[{cam, it->second}] = at;
          }
        }
      }
    }
  }
  std::vector<pollfd> fds_;
  int stop_ = -1;
  std::thread thread_;
  std::mutex m_;
  // Block ids are 16 bits, so an entry is overwritten when the same id comes round again.
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> leaderTs_;
  std::map<std::pair<uint32_t, uint64_t>, int64_t> arrivals_;
};

// Figures of one run; per-packet CPU and latencies are in microseconds.
struct RunFigures {
  double pps = 0, cpuPerPacket = 0, appPerPacket = 0, lost = 0, incomplete = 0, p50 = 0, p99 = 0;
  bool ok = false;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The upper middle for an even count: of 4 values, the third smallest.
  return v[v.size() / 2];
}

// The absolute path of this program, so receiver children run the same binary; it falls back to a
// name looked up in PATH.
std::string Self() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "bench_receive";
}

// Passes on the role, the interfaces and every setting a receiver reads; settings only the
// orchestrator uses (runs, rate, cameras, pins, loss, sim) are left out.
std::vector<std::string> ReceiverArgs(const Options& o, const std::string& role, const std::string& ifs,
                                      const std::string& wakeFile) {
  std::vector<std::string> a = {Self(),
                                "--role",
                                role,
                                "--interfaces",
                                ifs,
                                "--seconds",
                                std::to_string(o.seconds),
                                "--packet-size",
                                std::to_string(o.packetSize),
                                "--width",
                                std::to_string(o.width),
                                "--height",
                                std::to_string(o.height),
                                "--coalesce-us",
                                std::to_string(o.coalesceUs),
                                "--ring-block-kib",
                                std::to_string(o.ringBlockKib),
                                "--ring-blocks",
                                std::to_string(o.ringBlocks),
                                "--ring-timeout-ms",
                                std::to_string(o.ringTimeoutMs),
                                "--udp-batch",
                                std::to_string(o.udpBatch),
                                "--rcvbuf-kib",
                                std::to_string(o.rcvbufKib),
                                "--busy-poll-us",
                                std::to_string(o.busyPollUs),
                                "--buffers",
                                std::to_string(o.buffers)};
  if (o.udpGro) a.push_back("--udp-gro");
  if (o.udpUring) a.push_back("--udp-uring");
  if (o.threads) a.push_back("--threads");
  if (!wakeFile.empty()) a.insert(a.end(), {"--wake-file", wakeFile});
  return a;
}

// One receiver on one path for one window: spawn it, wait for READY, start the floor's cameras,
// wait for RESULT, stop them, then derive the figures and the latency.
RunFigures OneRun(const Options& o, const Topology& topo, Observer& obs, const std::string& receiver,
                  const std::string& path) {
  RunFigures f;
  std::string ifs;
  for (const auto& i : topo.HostIfs()) ifs += (ifs.empty() ? "" : ",") + i;
  // Only the library records wake-ups; the file name carries this process's pid.
  const std::string wakeFile = receiver == "vexa" ? "/tmp/bench_receive_wakes." + std::to_string(getpid()) : "";
  // Cleared before the child is spawned, so arrivals from earlier runs cannot match this run's
  // wake-ups.
  obs.Clear();
  Child c = Spawn(ReceiverArgs(o, receiver + "-" + path, ifs, wakeFile), false, o.pinReceiver);
  std::string line;
  if (!Expect(c, "READY", &line)) {
    Reap(c);
    return f;
  }
  std::vector<std::unique_ptr<CameraControl>> ctl;
  // The library receiver starts acquisition itself; for the floors, this process starts the
  // cameras over GVCP once the receiver is ready.
  if (receiver != "vexa")
    for (int i = 0; i < o.cameras; ++i) {
      ctl.push_back(std::make_unique<CameraControl>(Topology::CameraIp(i)));
      if (!ctl.back()->Start(Topology::HostIp(i), o.packetSize))
        std::fprintf(stderr, "camera %d does not start streaming\n", i);
    }
  // Blocks until the receiver finishes its window; if the receiver dies, the pipe ends and got is
  // false.
  const bool got = Expect(c, "RESULT", &line);
  // The cameras are stopped even when no RESULT came.
  for (auto& k : ctl) k->Stop();
  Reap(c);
  if (!got) return f;
  Result r;
  if (std::sscanf(line.c_str(), "RESULT %lf %lf %lf %lf %lf %lf %lf", &r.packets, &r.cpu, &r.lost, &r.images,
                  &r.incomplete, &r.seconds, &r.appCpu) != 7 ||
      r.packets <= 0)
    return f;
  f.ok = true;
  // Example: 400000 packets over 4.0 s give 100000 packets/s, and 0.4 s of CPU gives 1.0
  // us/packet.
  f.pps = r.packets / r.seconds;
  f.cpuPerPacket = r.cpu / r.packets * 1e6;
  f.appPerPacket = r.appCpu / r.packets * 1e6;
  f.lost = r.lost;
  f.incomplete = r.incomplete;
  if (!wakeFile.empty()) {
    std::vector<double> lat;
    if (FILE* w = std::fopen(wakeFile.c_str(), "r")) {
      unsigned cam;
      unsigned long long ts;
      long long at;
      while (std::fscanf(w, "%u %llu %lld", &cam, &ts, &at) == 3)
        if (int64_t arrival = obs.ArrivalOf(cam, ts)) lat.push_back(static_cast<double>(at - arrival) / 1000.0);
      std::fclose(w);
    }
    unlink(wakeFile.c_str());
    if (!lat.empty()) {
      std::sort(lat.begin(), lat.end());
      f.p50 = lat[lat.size() / 2];
      // For 200 sorted samples the p99 index is 198; the min keeps it in range for small counts,
      // so a single sample is both p50 and p99.
      f.p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    }
  }
  return f;
}

int Orchestrate(const Options& o) {
  // Lacking root is not a failure: the program prints a message and exits with status 0.
  if (geteuid() != 0) {
    std::printf("bench_receive: skipped (needs root for network namespaces and packet sockets)\n");
    return 0;
  }
  // A settings store of this run's own: the packet path chosen here touches no one else's.
  char dir[] = "/tmp/bench_receive_cfgXXXXXX";
  if (!mkdtemp(dir)) return 1;
  // Inherited by every receiver child, so the library's settings go to this temporary directory.
  setenv("VEXA_CONFIG_DIR", dir, 1);
  Topology topo(o);
  if (!topo.ok()) {
    std::printf("bench_receive: cannot make the namespaces and veth pairs\n");
    return 1;
  }
  const uint32_t perImage = PacketsPerImage(o);
  // The frame rate that gives the requested packet rate, e.g. 95000 / 195 ≈ 487.2 images/s.
  const double fps = o.rate / perImage;
  std::printf(
      "%d camera(s), %ux%u Mono8 in %u-byte packets (%u per image), %.0f images/s = %.0f packets/s each; "
      "%d run(s) of %.1f s, medians\n",
      o.cameras, o.width, o.height, o.packetSize, perImage, fps, fps * perImage, o.runs, o.seconds);
  std::vector<Child> sims;
  for (int i = 0; i < o.cameras; ++i) {
    std::vector<std::string> a = {"ip",
                                  "netns",
                                  "exec",
                                  topo.CameraNs(i),
                                  o.sim,
                                  "--address",
                                  Topology::CameraIp(i),
                                  "--subnet-mask",
                                  "255.255.255.0",
                                  "--mac",
                                  Topology::CameraMac(i),
                                  "--width",
                                  std::to_string(o.width),
                                  "--height",
                                  std::to_string(o.height),
                                  "--fps",
                                  std::to_string(fps),
                                  "--packet-size",
                                  std::to_string(o.packetSize),
                                  "--max-packet-size",
                                  std::to_string(std::max(9000u, o.packetSize))};
    // The simulator gets --loss only when a loss is asked for.
    if (o.loss > 0) a.insert(a.end(), {"--loss", std::to_string(o.loss)});
    // Each simulator runs inside its camera's namespace through ip netns exec, with stdout thrown
    // away and optional pinning.
    sims.push_back(Spawn(a, true, o.pinCameras));
  }
  // Half a second for the simulators to come up before the Observer starts and the first run
  // begins.
  usleep(500 * 1000);
  Observer obs(topo.HostIfs());
  struct Row {
    std::string path, receiver;
    std::vector<double> pps, cpu, app, lost, incomplete, p50, p99, simCpu;
  };
  std::vector<Row> rows;
  // One row per path and receiver; the rows keep this order in the table.
  for (const std::string& path : Split(o.paths)) {
    std::vector<std::string> receivers;
    if (o.floor) receivers.push_back("floor");
    if (o.floor && o.handoffFloor) receivers.push_back("handoff");
    if (o.vexa) receivers.push_back("vexa");
    for (const auto& r : receivers) rows.push_back({path, r, {}, {}, {}, {}, {}, {}, {}, {}});
  }
  // Runs go round all rows in turn, so slow drifts spread over every receiver instead of falling
  // on one.
  for (int run = 0; run < o.runs; ++run)
    for (Row& row : rows) {
      double simCpu0 = 0;
      // Simulator CPU is sampled around each run and divided by the run's wall time, so 1.0 is one
      // whole core.
      for (auto& s : sims) simCpu0 += ProcessCpu(s.pid);
      const auto t0 = Clock::now();
      RunFigures f = OneRun(o, topo, obs, row.receiver, row.path);
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      double simCpu1 = 0;
      for (auto& s : sims) simCpu1 += ProcessCpu(s.pid);
      // A failed run adds nothing, so the medians come only from runs that worked.
      if (!f.ok) {
        std::printf("  %s/%s run %d: no figures (receiver failed)\n", row.path.c_str(), row.receiver.c_str(), run + 1);
        continue;
      }
      row.pps.push_back(f.pps);
      row.cpu.push_back(f.cpuPerPacket);
      row.app.push_back(f.appPerPacket);
      row.lost.push_back(f.lost);
      row.incomplete.push_back(f.incomplete);
      row.p50.push_back(f.p50);
      row.p99.push_back(f.p99);
      row.simCpu.push_back((simCpu1 - simCpu0) / wall);
    }
  std::printf("\n%-10s %-7s %12s %14s %8s %8s %11s %8s %10s %10s %9s\n", "path", "recv", "packets/s", "CPU us/packet",
              "app", "lost", "incomplete", "x floor", "p50 us", "p99 us", "sim CPU");
  for (const Row& row : rows) {
    double floorCpu = 0;
    for (const Row& x : rows)
      if (x.path == row.path && x.receiver == "floor") floorCpu = Median(x.cpu);
    const double cpu = Median(row.cpu);
    // Columns with no figures print "-"; app and latency figures exist only for the library.
    char ratio[16] = "-", p50[16] = "-", p99[16] = "-", app[16] = "-";
    if (floorCpu > 0 && !row.cpu.empty()) std::snprintf(ratio, sizeof ratio, "%.2f", cpu / floorCpu);
    if (row.receiver == "vexa" && !row.app.empty()) std::snprintf(app, sizeof app, "%.3f", Median(row.app));
    if (row.receiver == "vexa" && !row.p50.empty()) {
      std::snprintf(p50, sizeof p50, "%.0f", Median(row.p50));
      std::snprintf(p99, sizeof p99, "%.0f", Median(row.p99));
    }
    std::printf("%-10s %-7s %12.0f %14.3f %8s %8.0f %11.0f %8s %10s %10s %8.0f%%\n", row.path.c_str(),
                row.receiver.c_str(), Median(row.pps), cpu, app, Median(row.lost), Median(row.incomplete), ratio, p50,
                p99, Median(row.simCpu) * 100);
  }
  std::printf(
      "(handoff: the floor with a second thread woken per image, as an application is; "
      "lost: floor = packet-id gaps (it asks for no resends), vexa = missing packets the resends did not "
      "recover; incomplete: images delivered incomplete; app: the part of the CPU per packet spent on the "
      "application's own thread, which waits for and takes the images; sim CPU: all simulators together, share "
      "of one core)\n");
  // Each simulator is ended with SIGTERM and waited for.
  for (auto& s : sims) {
    kill(s.pid, SIGTERM);
    Reap(s);
  }
  Run(std::string("rm -rf ") + dir);
  return 0;
}

}  // namespace

// One program plays both parts: with --role it is a receiver child and exits with that receiver's
// status; without it, it is the orchestrator.
int main(int argc, char** argv) {
  Options o;
  CLI::App app{
      "End-to-end receive benchmark: vexa-sim cameras in network namespaces over veth pairs, received by a floor "
      "receiver (bare packet ring / recvmmsg) and by the library's C interface; CPU per packet, loss and latency. "
      "Needs root."};
  app.add_option("--seconds", o.seconds, "measured seconds per run")->check(CLI::Range(0.5, 600.0));
  app.add_option("--runs", o.runs, "runs of each receiver, alternating (medians are printed)")
      ->check(CLI::Range(1, 50));
  app.add_option("--rate", o.rate, "packets per second of each camera (default: 1 GbE packet rate at 1400 bytes)")
      ->check(CLI::Range(100.0, 2'000'000.0));
  app.add_option("--packet-size", o.packetSize, "stream packet size, IP datagram bytes (1400; 9000 for jumbo frames)")
      ->check(CLI::Range(576, 9000));
  app.add_option("--width", o.width, "image width")->check(CLI::Range(16, 8192));
  app.add_option("--height", o.height, "image height")->check(CLI::Range(1, 8192));
  app.add_option("--cameras", o.cameras, "cameras, each in its own namespace")->check(CLI::Range(1, kMaxCameras));
  app.add_option("--buffers", o.buffers,
                 "image buffers per camera, the application's (the floor fills as many in turn)")
      ->check(CLI::Range(2, 64));
  app.add_option("--pin-cameras", o.pinCameras, "run the cameras on this processor only (-1: any)")
      ->check(CLI::Range(-1, CPU_SETSIZE - 1));
  app.add_option("--pin-receiver", o.pinReceiver, "run each receiver on this processor only (-1: any)")
      ->check(CLI::Range(-1, CPU_SETSIZE - 1));
  app.add_flag("--handoff-floor", o.handoffFloor,
               "also run the floor with a hand-off: a second thread woken per image through an eventfd, as an "
               "application waiting for new-buffer events is");
  app.add_option("--paths", o.paths, "packet paths: af_packet,udp");
  app.add_flag("!--no-floor", o.floor, "leave out the floor receivers");
  app.add_flag("!--no-vexa", o.vexa, "leave out the library");
  app.add_option("--loss", o.loss, "percentage of stream packets the cameras lose (resends recover them)")
      ->check(CLI::Range(0.0, 50.0));
  app.add_option("--coalesce-us", o.coalesceUs,
                 "the UDP floor's pause after a wake-up that brought datagrams, microseconds (0 = none)")
      ->check(CLI::Range(0, 100000));
  app.add_option("--ring-block-kib", o.ringBlockKib, "floor packet ring: block size, KiB (a power of two)")
      ->check(CLI::IsMember({4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096}));
  app.add_option("--ring-blocks", o.ringBlocks, "floor packet ring: blocks")->check(CLI::Range(2, 1024));
  app.add_option("--ring-timeout-ms", o.ringTimeoutMs,
                 "packet ring block time-out, ms: the floor's ring and the library's (its adapters' block time-out)")
      ->check(CLI::Range(1, 100));
  app.add_option("--udp-batch", o.udpBatch, "UDP floor: datagrams per recvmmsg")->check(CLI::Range(1, 1024));
  app.add_option("--rcvbuf-kib", o.rcvbufKib, "UDP floor: socket receive buffer, KiB")->check(CLI::Range(64, 1 << 20));
  app.add_option("--busy-poll-us", o.busyPollUs, "UDP floor: SO_BUSY_POLL, microseconds (0 = off)")
      ->check(CLI::Range(0, 100000));
  app.add_flag("--udp-gro", o.udpGro, "UDP floor: UDP_GRO (coalesced datagrams split by segment size)");
  app.add_flag("--udp-uring", o.udpUring, "UDP floor: io_uring multishot receive into provided buffers");
  app.add_flag("--threads", o.threads,
               "print each receiver's CPU per packet and wake-ups per image thread by thread, and the time of the "
               "library's calls per image");
  app.add_option("--sim", o.sim, "the vexa-sim program");
  // Internal options passed only by ReceiverArgs; the empty group hides them from --help.
  app.add_option("--role", o.role)->group("");
  app.add_option("--interfaces", o.interfaces)->group("");
  app.add_option("--wake-file", o.wakeFile)->group("");
  CLI11_PARSE(app, argc, argv);
  for (const auto& p : Split(o.paths))
    if (p != "af_packet" && p != "udp") {
      std::fprintf(stderr, "bench_receive: unknown packet path %s (af_packet, udp)\n", p.c_str());
      return 2;
    }
  // Ignored so that a write to a closed pipe returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // Both handoff roles run the floor receivers with Measure's hand-off thread.
  o.handoff = o.role.rfind("handoff-", 0) == 0;
  if (o.role == "floor-af_packet" || o.role == "handoff-af_packet") return FloorAfPacket(o);
  if (o.role == "floor-udp" || o.role == "handoff-udp") return FloorUdp(o);
  if (o.role == "vexa-af_packet") return VexaReceiver(o, "af_packet");
  if (o.role == "vexa-udp") return VexaReceiver(o, "udp");
  // An unknown role exits with 2, the same status as a bad packet path.
  if (!o.role.empty()) return 2;
  return Orchestrate(o);
}
