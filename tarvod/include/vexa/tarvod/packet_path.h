// Packet paths: what the capture engine is bound to. A path delivers every
// received Ethernet frame to its sink (the engine decides whether the frame
// belongs to a stream) and sends the engine's own frames (resend requests).
// Backends: an in-memory virtual link (tests, benchmarks), AF_PACKET with a
// TPACKET_V3 ring and a kernel filter (needs CAP_NET_RAW), and plain UDP sockets
// on the streams' host ports that rebuild the frame headers (unprivileged).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vexa::tarvod {

// A configured, active stream: frames from this camera address to this host
// port are the engine's. All in network order.
struct StreamEndpoint {
  uint32_t cameraAddress = 0;
  uint16_t hostPort = 0;
  uint32_t group = 0;  // the multicast group the camera streams to; 0: the host's own address
  bool operator==(const StreamEndpoint&) const = default;
};

// One received frame, as a path hands a batch of them over.
struct FrameRef {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};

// Most frames a path hands over in one batch: the engine holds its locks across
// a batch, so this bounds how long a control request may wait behind one.
inline constexpr uint32_t kMaxFrameBatch = 64;

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Called on the path's receive thread with one whole frame (no FCS). Returns
  // true when a stream took it.
  virtual bool OnFrame(const uint8_t* frame, uint32_t length) = 0;
  // Several frames in arrival order (at most kMaxFrameBatch); returns how many a
  // stream took. The engine takes its locks once per batch instead of per frame.
  virtual uint32_t OnFrames(const FrameRef* frames, uint32_t count) {
    uint32_t taken = 0;
    for (uint32_t i = 0; i < count; ++i) taken += OnFrame(frames[i].data, frames[i].length) ? 1 : 0;
    return taken;
  }
  // A burst: all a path takes in at one wake-up, in any number of batches. Within
  // one the engine holds back the application's wake-ups for images made ready
  // and gives them at its end, just before the path waits again: the woken
  // application then neither takes the processor from the path mid-burst nor
  // finds the engine's locks held. Called on the receive thread, in pairs.
  virtual void BeginBurst() {}
  virtual void EndBurst() {}
};

struct PathStats {
  uint64_t framesIn = 0;     // handed to the sink
  uint64_t framesTaken = 0;  // taken by a stream
  uint64_t framesSent = 0;
  uint64_t sendErrors = 0;
  uint64_t drops = 0;  // lost before the sink saw them (ring or socket overflow)
};

class PacketPath {
 public:
  virtual ~PacketPath() = default;
  virtual const char* Kind() const = 0;
  // Starts delivering frames to the sink. False with a reason when the path cannot open.
  virtual bool Open(FrameSink* sink, std::string* error) = 0;
  // Stops delivering; no OnFrame call runs after it returns.
  virtual void Close() = 0;
  // Sends one whole Ethernet frame.
  virtual bool Send(const uint8_t* frame, uint32_t length) = 0;
  // The set of streams changed: the path narrows what it receives to them.
  virtual void SetStreamEndpoints(const std::vector<StreamEndpoint>& endpoints) { (void)endpoints; }
  virtual PathStats Stats() const = 0;
};

// ---------------------------------------------------------------------------
// In-memory link. The camera side injects frames, which reach the engine on the
// injecting thread; frames the engine sends reach the camera-side receiver;
// frames no stream took go to the upper receiver (the host's protocol stack).
class VirtualLink {
 public:
  using Receiver = std::function<void(const uint8_t* frame, uint32_t length)>;
  static std::shared_ptr<VirtualLink> Create();
  virtual ~VirtualLink() = default;
  // The engine side, to bind. One path per link.
  virtual std::unique_ptr<PacketPath> CreatePath() = 0;
  // Delivers a frame to the engine; true when a stream took it. False (and the
  // frame is dropped) while the path is not open.
  virtual bool Inject(const uint8_t* frame, uint32_t length) = 0;
  virtual void SetCameraReceiver(Receiver r) = 0;
  virtual void SetUpperReceiver(Receiver r) = 0;
  virtual std::vector<StreamEndpoint> Endpoints() const = 0;
  virtual bool IsOpen() const = 0;
};

// ---------------------------------------------------------------------------
struct AfPacketOptions {
  uint32_t blockSize = 1u << 20;  // ring block, bytes (a power of two, page multiple)
  uint32_t blockCount = 32;
  uint32_t frameSize = 16384;   // largest frame kept whole
  uint32_t blockTimeoutMs = 2;  // a partly filled block is handed over after this
};
// Receives on interface `ifname` (e.g. "eth0", "lo") through a TPACKET_V3 ring.
// The kernel filter passes only IPv4/UDP frames of the configured streams, and
// outgoing frames are ignored. Each stream port also gets a socket that drops
// everything, so the host does not answer the camera with port-unreachable.
std::unique_ptr<PacketPath> CreateAfPacketPath(const std::string& ifname, const AfPacketOptions& options = {});

struct UdpPathOptions {
  uint32_t bindAddress = 0;  // network order; 0 = any
  uint32_t receiveBuffer = 8u << 20;
  uint32_t batch = 64;  // datagrams per recvmmsg
  // After a wake-up that brought datagrams, the receive thread waits this long
  // before it looks again, so that one wake-up takes many datagrams (a stream
  // paced on the wire would otherwise wake it for nearly every one). It bounds
  // the delay it adds; a datagram after a quiet spell is taken at once. 0 = off.
  uint32_t coalesceUs = 200;
};
// Receives each stream's datagrams on a UDP socket bound to its host port and
// hands the engine a frame with rebuilt Ethernet/IPv4/UDP headers. Sends the
// UDP payload of the engine's frames to the frame's destination address and port.
std::unique_ptr<PacketPath> CreateUdpPath(const UdpPathOptions& options = {});

}  // namespace vexa::tarvod
