// The event functions of the C interface and their polling threads.
#include "api/Events.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "api/GenTLExport.h"
#include "api/Param.h"
#include "api/VexaClientDummy.h"
#include "base/ErrorLog.h"
#include "base/HandleBase.h"
#include "control/Device.h"
#include "control/MessageRecords.h"
#include "control/MessageStream.h"
#include "stream/ImageStream.h"
#include "vexa/common/byteorder.h"
#include "vexa/platform/notify.h"
#include "vexa/platform/sync.h"

namespace GenICam::Client {

class _QREvent : public CHandleBase {
 public:
  struct Entry {
    GC_ERROR result;
    std::vector<uint8_t> data;
  };

  _QREvent(void* source, EVENT_TYPE type, int eventFd)
      : m_source(source), m_type(type), m_eventFd(eventFd), m_readsAll(vexa::platform::EventFdReadsAll(eventFd)) {}
  ~_QREvent() override;

  // Starts the thread and enters the registration in the list its source's end stops.
  void Start();

  // Ends the thread; safe to call more than once.
  void Stop() {
    m_stop.store(true);
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    // Once this returns the engine no longer writes the descriptor.
    if (m_direct.exchange(false))
      if (const auto s = CHandleBase::Get<CImageStream>(m_source)) s->StreamSetImageNotify(-1);
  }

  void* Source() const { return m_source; }
  EVENT_TYPE Type() const { return m_type; }

  GC_ERROR GetData(void* buffer, uint32_t* size) {
    if (!size) return VEXA_FAIL(GC_ERR_ERROR, "GenICam::Client::_QREvent::GetData");
    // The engine has set the descriptor for what it holds ready: taking it needs no new signal.
    // One image is enough here: if it empties the queue, the look after the reset takes the rest.
    if (m_direct.load() && Empty()) Pull(false, 1);
    bool drained = false;
    GC_ERROR result = GC_ERR_SUCCESS;
    {
      std::lock_guard lk(m_lock);
      if (m_queue.empty()) return VEXA_FAIL(GC_ERR_ERROR, "GenICam::Client::_QREvent::GetData");
      Entry& e = m_queue.front();
      const auto n = static_cast<uint32_t>(e.data.size());
      if (GC_ERROR r = vexa::param::Reserve(size, n, "GenICam::Client::_QREvent::GetData"); r != GC_ERR_SUCCESS)
        return r;
      *size = n;
      result = e.result;
      if (!buffer) return result;
      std::memcpy(buffer, e.data.data(), e.data.size());
      m_queue.pop_front();
      drained = m_queue.empty();
      if (drained) vexa::platform::ResetEventFd(m_eventFd, m_readsAll);
    }
    // An image that became ready just before the reset set the descriptor before it
    // was drained: look once more, so its wake-up is not lost.
    if (drained && m_direct.load()) Pull(true);
    return result;
  }

  bool Empty() {
    std::lock_guard lk(m_lock);
    return m_queue.empty();
  }

  uint32_t Queued() {
    if (m_direct.load()) Pull(false);
    std::lock_guard lk(m_lock);
    return static_cast<uint32_t>(m_queue.size());
  }
  uint64_t Delivered() {
    if (m_direct.load()) Pull(false);
    return m_delivered.load();
  }

  void Flush() {
    if (m_direct.load()) Pull(false);
    {
      std::lock_guard lk(m_lock);
      m_queue.clear();
    }
    vexa::platform::SetEventFd(m_eventFd);
  }

 private:
  void Push(GC_ERROR result, const void* data, size_t size) {
    Enqueue(result, data, size);
    vexa::platform::SetEventFd(m_eventFd);
  }

  void Enqueue(GC_ERROR result, const void* data, size_t size) {
    std::lock_guard lk(m_lock);
    m_queue.push_back(Entry{
        result, std::vector<uint8_t>(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size)});
    ++m_delivered;
  }

  // New-buffer events of an engine that sets the descriptor itself: the caller
  // takes what is ready, never waiting, and no thread stands between the engine
  // and the application's wake-up. The descriptor stays set from the engine for
  // every image it holds, except just after a reset: only then must what is
  // taken here set it again (`signal`).
  void Pull(bool signal, int most = kPullBound) {
    std::lock_guard pl(m_pullLock);
    bool got = false;
    // Bounded: a failing engine answers at once each time.
    for (int k = 0; k < most && !m_stop.load() && !m_sourceGone; ++k) {
      _OldGenTL::ACQ_INFO info;
      void* user = nullptr;
      const GC_ERROR r = _OldGenTL::__DSWaitForBuffer(m_source, 0, 0, &info, &user);
      if (r == GC_ERR_TIMEOUT) break;
      void* handle = reinterpret_cast<void*>(info.buffer.handle);
      Enqueue(r, &handle, sizeof handle);
      got = true;
      if (r == GC_ERR_INVALID_HANDLE) m_sourceGone = true;
    }
    if (got && signal) vexa::platform::SetEventFd(m_eventFd);
  }

  void Run() {
    vexa::platform::NameThisThread("vexa-events");
    while (!m_stop.load()) {
      if (m_type == EVENT_TYPE_NEW_BUFFER) {
        _OldGenTL::ACQ_INFO info;
        void* user = nullptr;
        GC_ERROR r = _OldGenTL::__DSWaitForBuffer(m_source, 10, 0, &info, &user);
        if (r == GC_ERR_TIMEOUT) continue;
        // The buffer handle is the buffer's address: pointer-sized, so it is never cut.
        void* handle = reinterpret_cast<void*>(info.buffer.handle);
        Push(r, &handle, sizeof handle);
        if (r == GC_ERR_INVALID_HANDLE) break;  // the stream is gone: nothing more will come
      } else if (m_type == EVENT_TYPE_DEVICE) {
        _QR_CUSTOM_QUERY q{};
        q.command = QR_QUERY_GET_EVENT;
        _QR_GET_EVENT g{10};
        std::memcpy(q.parameters, &g, sizeof g);
        _QR_EVENT ev;
        uint32_t size = sizeof ev;
        GC_ERROR r = _OldGenTL::__DevQueryCustomFeature(m_source, &q, sizeof q, &ev, &size);
        if (r == GC_ERR_TIMEOUT) continue;
        if (r == GC_ERR_SUCCESS) Acknowledge(ev);
        Push(r, &ev, sizeof ev);
        if (r == GC_ERR_INVALID_HANDLE) break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  // The camera repeats an event until it is acknowledged; the waiters on the
  // device's event table are told as well.
  void Acknowledge(const _QR_EVENT& ev) {
    _QR_CUSTOM_QUERY q{};
    q.command = QR_QUERY_SEND_EVENT_ACK;
    _QR_SEND_EVENT_ACK ack{ev.kind, ev.reqId, 0};
    std::memcpy(q.parameters, &ack, sizeof ack);
    _OldGenTL::__DevQueryCustomFeature(m_source, &q, sizeof q, nullptr, nullptr);
    if (const auto d = CHandleBase::Get<CDevice>(m_source); d && d->GetMessageStream()) {
      if (ev.kind == 0) {
        for (int k = 0; k < ev.events.count; ++k)
          d->GetMessageStream()->SignalEvent(ev.events.items[k].eventId, &ev.events.items[k], sizeof(_QR_EVENT_ITEM));
      } else {
        d->GetMessageStream()->SignalEvent(ev.withData.item.eventId, ev.withData.data, ev.withData.dataLength);
      }
    }
  }

  static constexpr int kPullBound = 256;

  void* m_source;
  EVENT_TYPE m_type;
  int m_eventFd;
  bool m_readsAll;                    // one read empties the descriptor: the reset needs no second read
  std::atomic<bool> m_direct{false};  // new buffers are pulled, the engine sets the descriptor
  std::mutex m_pullLock;
  bool m_sourceGone = false;  // m_pullLock held
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_delivered{0};
  std::mutex m_lock;
  std::deque<Entry> m_queue;
};

}  // namespace GenICam::Client

using GenICam::Client::_QREvent;

namespace {
std::mutex g_registrationsLock;
std::set<_QREvent*> g_registrations;

// Held by the calling export for its duration.
std::shared_ptr<_QREvent> Event(EVENT_HANDLE h) { return CHandleBase::Get<_QREvent>(h); }

void OpenChannel(CDevice* d) {
  if (d->AddMessageUser() != 1) return;
  _QR_CUSTOM_QUERY q{};
  q.command = QR_QUERY_OPEN_MESSAGE_CHANNEL;
  std::memset(q.parameters, 0xFF, sizeof q.parameters);
  _OldGenTL::__DevQueryCustomFeature(d, &q, sizeof q, nullptr, nullptr);
}

void CloseChannel(CDevice* d) {
  if (d->RemoveMessageUser() != 0) return;
  _QR_CUSTOM_QUERY q{};
  q.command = QR_QUERY_CLOSE_MESSAGE_CHANNEL;
  _OldGenTL::__DevQueryCustomFeature(d, &q, sizeof q, nullptr, nullptr);
}
}  // namespace

namespace GenICam::Client {
void _QREvent::Start() {
  // The engine of a stream may wake the application itself; else a thread waits for it.
  if (m_type == EVENT_TYPE_NEW_BUFFER && m_eventFd >= 0)
    if (const auto s = CHandleBase::Get<CImageStream>(m_source); s && s->StreamSetImageNotify(m_eventFd)) {
      m_direct.store(true);
      Pull(true);  // images that were ready before the registration (the descriptor was just reset)
    }
  if (!m_direct.load()) m_thread = std::thread([this] { Run(); });
  std::lock_guard lk(g_registrationsLock);
  g_registrations.insert(this);
}

_QREvent::~_QREvent() {
  {
    std::lock_guard lk(g_registrationsLock);
    g_registrations.erase(this);
  }
  Stop();
}
}  // namespace GenICam::Client

namespace vexa {
void DetachEventSource(const void* source) {
  std::lock_guard lk(g_registrationsLock);
  for (_QREvent* e : g_registrations) {
    if (e->Source() != source) continue;
    e->Stop();
    if (e->Type() == EVENT_TYPE_DEVICE)
      if (CDevice* d = CHandleBase::As<CDevice>(e->Source())) d->RemoveMessageUser();
  }
}

void StopAllEvents() {
  std::lock_guard lk(g_registrationsLock);
  for (_QREvent* e : g_registrations) e->Stop();
}
}  // namespace vexa

extern "C" {

VEXA_API GC_ERROR GCRegisterEvent(EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID, int iEventFd,
                                  EVENT_HANDLE* phEventOut) {
  return vexa::Guarded(CLIENT("GCRegisterEvent"), [&]() -> GC_ERROR {
    if (!phEventOut) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, CLIENT("GCRegisterEvent"));
    // A source of the wrong kind would only fill the queue with failures.
    const auto stream = CHandleBase::Get<CImageStream>(hEventSrc);
    if (iEventID == EVENT_TYPE_NEW_BUFFER && !stream)
      return VEXA_FAIL(GC_ERR_INVALID_HANDLE, CLIENT("GCRegisterEvent"));
    const auto device = CHandleBase::Get<CDevice>(hEventSrc);
    if (iEventID == EVENT_TYPE_DEVICE && !device) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, CLIENT("GCRegisterEvent"));
    auto e = std::make_unique<_QREvent>(hEventSrc, iEventID, iEventFd);
    vexa::platform::ResetEventFd(iEventFd);
    if (iEventID == EVENT_TYPE_DEVICE) OpenChannel(device.get());
    e->Start();
    *phEventOut = e.get();
    CHandleBase::Adopt(e.release());
    return GC_ERR_SUCCESS;
  });
}

VEXA_API GC_ERROR GCUnregisterEvent(EVENT_HANDLE hEvent, void*) {
  return vexa::Guarded(CLIENT("GCUnregisterEvent"), [&]() -> GC_ERROR {
    // Only the first of several unregistrations gets the entry; the object ends
    // when the last call on it returns.
    const auto e = Event(hEvent);
    if (!e || !CHandleBase::Close(hEvent)) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, CLIENT("GCUnregisterEvent"));
    e->Stop();
    if (e->Type() == EVENT_TYPE_DEVICE)
      if (const auto d = CHandleBase::Get<CDevice>(e->Source())) CloseChannel(d.get());
    return GC_ERR_SUCCESS;
  });
}

VEXA_API GC_ERROR GCGetEventData(EVENT_HANDLE hEvent, void* pBuffer, uint32_t* piSize) {
  return vexa::Guarded(CLIENT("GCGetEventData"), [&]() -> GC_ERROR {
    const auto e = Event(hEvent);
    if (!e) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, CLIENT("GCGetEventData"));
    return e->GetData(pBuffer, piSize);
  });
}

VEXA_API GC_ERROR GCGetEventInfo(EVENT_HANDLE hEvent, EVENT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                                 uint32_t* piSize) {
  return vexa::Guarded(CLIENT("GCGetEventInfo"), [&]() -> GC_ERROR {
    const auto e = Event(hEvent);
    if (!e) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, CLIENT("GCGetEventInfo"));
    switch (iInfoCmd) {
      case EVENT_INFO_NUM_IN_QUEUE:
        return vexa::param::U32(piType, pBuffer, piSize, e->Queued());
      case EVENT_INFO_NUM_FIRED:
        return vexa::param::U64(piType, pBuffer, piSize, e->Delivered());
      default:
        return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, CLIENT("GCGetEventInfo"));
    }
  });
}

VEXA_API GC_ERROR GCGetEventDataInfo(EVENT_HANDLE hEvent, const void* pInBuffer, uint32_t iInSize,
                                     EVENT_DATA_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pOutBuffer,
                                     uint32_t* piOutSize) {
  return vexa::Guarded(CLIENT("GCGetEventDataInfo"), [&]() -> GC_ERROR {
    if (!Event(hEvent)) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, CLIENT("GCGetEventDataInfo"));
    if (iInSize != sizeof(_QR_EVENT) || !pInBuffer)
      return VEXA_FAIL(GC_ERR_INVALID_BUFFER_SIZE, "GenICam::Client::_QREvent::GetDataInfo");
    _QR_EVENT record;
    std::memcpy(&record, pInBuffer, sizeof record);
    // An event record (kind 0) answers with its first event and carries no data.
    const bool withData = record.kind != 0;
    const _QR_EVENT_ITEM& item = withData ? record.withData.item : record.events.items[0];
    switch (iInfoCmd) {
      case EVENT_DATA_ID:
        return vexa::param::U16(piType, pOutBuffer, piOutSize, item.eventId);
      case EVENT_DATA_CHANNEL:
        return vexa::param::U16(piType, pOutBuffer, piOutSize, item.channel);
      case EVENT_DATA_BLOCK_ID:
        return vexa::param::U16(piType, pOutBuffer, piOutSize, item.blockId);
      case EVENT_DATA_TIMESTAMP: {
        // The two words are kept as on the wire: big-endian, high word first.
        uint64_t v = uint64_t{vexa::common::NetToHost32(item.timestampHigh)} << 32 |
                     vexa::common::NetToHost32(item.timestampLow);
        return vexa::param::U64(piType, pOutBuffer, piOutSize, v);
      }
      case EVENT_DATA_VALUE: {
        // The length comes from the record: never past its data bytes.
        const size_t n = withData ? std::min<size_t>(record.withData.dataLength, sizeof record.withData.data) : 0;
        return vexa::param::Bytes(piType, pOutBuffer, piOutSize, record.withData.data, static_cast<uint32_t>(n));
      }
      default:
        return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, "GenICam::Client::_QREvent::GetDataInfo");
    }
  });
}

VEXA_API GC_ERROR GCEventFlush(EVENT_HANDLE hEvent) {
  return vexa::Guarded(CLIENT("GCEventFlush"), [&]() -> GC_ERROR {
    const auto e = Event(hEvent);
    if (!e) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, CLIENT("GCEventFlush"));
    e->Flush();
    return GC_ERR_SUCCESS;
  });
}

}  // extern "C"
