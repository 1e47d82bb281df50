// Device-I/O layer: device names, handles, requests (synchronous, overlapped,
// pending), completion ports and events, cancellation, and the kernel queue.
#include "vexa/platform/deviceio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace vp = vexa::platform;
using namespace vexa::platform;

namespace {

// Each control code selects one branch of TestDriver::DispatchDeviceControl; kEcho completes at
// once and reports the input length as its byte count, so a buffered caller gets back what it
// sent.
constexpr uint32_t kEcho = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr uint32_t kPend = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr uint32_t kFail = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS);
// kFill uses METHOD_OUT_DIRECT, so the dispatch reaches the output through MdlAddress rather than
// SystemBuffer; a call with no output buffer ends in STATUS_INSUFFICIENT_RESOURCES, which callers
// see as ERROR_NO_SYSTEM_RESOURCES.
constexpr uint32_t kFill = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
// kPendNoCancel pends like kPend but never gets a cancel routine, so neither cancellation nor
// cleanup can claim it; only CompleteOldest ends it.
constexpr uint32_t kPendNoCancel = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x904, METHOD_BUFFERED, FILE_ANY_ACCESS);

// A small engine: echoes, fails, fills direct buffers and keeps requests pending
// (with a cancel routine) until the test completes them.
class TestDriver : public DeviceDriver {
 public:
  // Counting creates lets tests see whether an open reached this engine; with refuseCreate set,
  // every open fails with STATUS_INSUFFICIENT_RESOURCES and the caller gets
  // ERROR_NO_SYSTEM_RESOURCES.
  NTSTATUS DispatchCreate(DeviceObject*, FileObject* f) override {
    if (refuseCreate) return STATUS_INSUFFICIENT_RESOURCES;
    f->FsContext = this;
    ++creates;
    return STATUS_SUCCESS;
  }
  NTSTATUS DispatchCleanup(DeviceObject*, FileObject* f) override {
    ++cleanups;
    // Complete what this file has pending, as an engine does at cleanup.
    std::vector<Irp*> mine;
    {
      std::lock_guard lk(m);
      for (auto it = pending.begin(); it != pending.end();) {
        // A non-null result from clearing the cancel routine means the routine was still set, so
        // this cleanup now owns the request; otherwise a cancel has already claimed it, or it is a
        // kPendNoCancel request, and it stays in the list.
        if ((*it)->File == f && IoSetCancelRoutine(*it, nullptr)) {
          mine.push_back(*it);
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
    // The list is changed only under m, but completion runs after the lock is released, matching
    // CompleteOldest.
    for (Irp* irp : mine) Finish(irp, STATUS_CANCELLED, 0);
    return STATUS_SUCCESS;
  }
  NTSTATUS DispatchClose(DeviceObject*, FileObject*) override {
    ++closes;
    return STATUS_SUCCESS;
  }
  NTSTATUS DispatchDeviceControl(DeviceObject*, Irp* irp) override {
    switch (irp->IoControlCode) {
      case kEcho:
        // The echo byte count is the input length; the layer clips it to the output offered, so 8
        // bytes in with a 4-byte output reports 4.
        return Finish(irp, STATUS_SUCCESS, irp->InputBufferLength);
      case kFail:
        return Finish(irp, STATUS_INVALID_PARAMETER, 0);
      case kFill: {
        // A null mapping ends the request with STATUS_INSUFFICIENT_RESOURCES; the call with no
        // output buffer expects exactly that error.
        auto* p = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress));
        if (!p) return Finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        std::memset(p, 0xA5, irp->MdlAddress->ByteCount);
        return Finish(irp, STATUS_SUCCESS, 0);
      }
      case kPend:
      case kPendNoCancel: {
        // Pending is marked and the routine set under m, so a cancel that runs at once blocks in
        // OnCancel on the same mutex until the request is in the list, and its remove then finds
        // it.
        std::lock_guard lk(m);
        IoMarkIrpPending(irp);
        if (irp->IoControlCode == kPend) IoSetCancelRoutine(irp, &TestDriver::OnCancel);
        pending.push_back(irp);
        // STATUS_PENDING leaves the request open: overlapped callers get ERROR_IO_PENDING, while
        // synchronous callers wait for the later completion.
        return STATUS_PENDING;
      }
      default:
        // Unknown codes end with STATUS_INVALID_DEVICE_REQUEST, which the caller sees as
        // ERROR_INVALID_FUNCTION.
        return Finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
  }
  // Completes the oldest pending request, as an engine does when data arrives.
  bool CompleteOldest(NTSTATUS status, uint32_t bytes, uint8_t fill) {
    // Requests are scanned in issue order; one whose cancel routine a canceller has already
    // cleared is skipped, so each request is completed exactly once. A false return means nothing
    // could be claimed, which the concurrent test's completer uses to yield.
    Irp* irp = nullptr;
    {
      std::lock_guard lk(m);
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        if ((*it)->IoControlCode == kPendNoCancel || IoSetCancelRoutine(*it, nullptr)) {
          irp = *it;
          pending.erase(it);
          break;
        }
      }
    }
    if (!irp) return false;
    // The fill covers the whole offered output, independent of `bytes`; with 16 bytes offered and
    // fill 0x3C the test finds 0x3C at index 15.
    if (irp->SystemBuffer) std::memset(irp->SystemBuffer, fill, irp->OutputBufferLength);
    Finish(irp, status, bytes);
    return true;
  }
  size_t PendingCount() {
    std::lock_guard lk(m);
    return pending.size();
  }

  // OnCancel is a plain callback without context, so it reaches the driver through this pointer;
  // each test sets it before issuing any request.
  static TestDriver* self;
  bool refuseCreate = false;
  // Atomic because cleanup, close and cancels may run on threads other than the test body.
  std::atomic<int> creates{0}, cleanups{0}, closes{0}, cancels{0};

 private:
  // Returns the status it stored, so dispatch branches can return it directly; Information carries
  // the byte count.
  static NTSTATUS Finish(Irp* irp, NTSTATUS s, uintptr_t info) {
    irp->IoStatus.Status = s;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp);
    return s;
  }
  // Removes the request from the list before completing it, so cleanup and CompleteOldest can no
  // longer find it; cancels counts only requests ended this way.
  static void OnCancel(DeviceObject*, Irp* irp) {
    {
      std::lock_guard lk(self->m);
      self->pending.remove(irp);
    }
    ++self->cancels;
    Finish(irp, STATUS_CANCELLED, 0);
  }
  std::mutex m;
  std::list<Irp*> pending;
};
TestDriver* TestDriver::self = nullptr;

// Each test gets a fresh VXTEST device, and TearDown checks that the open-handle count is back to
// its SetUp value, so every handle a test opens must be closed.
class DeviceIo : public ::testing::Test {
 protected:
  void SetUp() override {
    baseline_ = OpenHandleCount();
    // Set before the device exists, so any cancel routine reaches this fixture's driver.
    TestDriver::self = &drv_;
    ASSERT_EQ(IoCreateDevice("\\\\.\\VXTEST", &drv_, &dev_), STATUS_SUCCESS);
  }
  void TearDown() override {
    IoDeleteDevice(dev_);
    EXPECT_EQ(OpenHandleCount(), baseline_) << "a handle leaked";
  }
  HANDLE Open(bool overlapped = true) {
    // The lower-case name reaches the device registered as VXTEST, which shows lookup ignores
    // case; overlapped is the default so requests can pend and complete through ports and events.
    return CreateFileA("\\\\.\\vxtest", SYNCHRONIZE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
  }
  TestDriver drv_;
  DeviceObject* dev_ = nullptr;
  size_t baseline_ = 0;
};

TEST_F(DeviceIo, NamesOpenCaseInsensitivelyAndDeletionStopsNewOpens) {
  DeviceObject* other = nullptr;
  // The bare name collides with the prefixed one already registered, so the "\\.\" prefix is not
  // part of a device's identity.
  EXPECT_EQ(IoCreateDevice("VXTEST", &drv_, &other), STATUS_OBJECT_NAME_COLLISION);

  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(drv_.creates, 1);

  HANDLE missing = CreateFileA("\\\\.\\NOSUCHDEV", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(missing, INVALID_HANDLE_VALUE);
  EXPECT_EQ(vp::GetLastError(), ERROR_FILE_NOT_FOUND);

  drv_.refuseCreate = true;
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(vp::GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
  drv_.refuseCreate = false;

  // Deleting the device removes the name for new opens, but the file object behind h stays usable
  // until it is closed.
  IoDeleteDevice(dev_);
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(vp::GetLastError(), ERROR_FILE_NOT_FOUND);
  // The handle opened before keeps working.
  uint8_t in[3] = {1, 2, 3}, out[3] = {};
  uint32_t n = 0;
  EXPECT_TRUE(DeviceIoControl(h, kEcho, in, 3, out, 3, &n, nullptr));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(drv_.cleanups, 1);
  EXPECT_EQ(drv_.closes, 1);
  // Created again so TearDown's IoDeleteDevice has a device to delete.
  ASSERT_EQ(IoCreateDevice("VXTEST", &drv_, &dev_), STATUS_SUCCESS);
}

// An engine behind a forwarder: once detached, no call reaches it, new opens and
// requests fail, and handles opened before still close.
TEST(DeviceIoForwarder, DetachedEngineGetsNoMoreCallsButOpenHandlesClose) {
  using Forwarder = DetachableDriver<TestDriver>;
  const size_t baseline = OpenHandleCount();
  TestDriver engine;
  TestDriver::self = &engine;
  auto* fwd = new Forwarder(&engine);
  Forwarder::Keep(fwd);
  DeviceObject* dev = nullptr;
  ASSERT_EQ(IoCreateDevice("VXFWD", fwd, &dev), STATUS_SUCCESS);
  // Of maps the device object back to the forwarder it was created with.
  EXPECT_EQ(Forwarder::Of(dev), fwd);
  auto open = [] {
    return CreateFileA("\\\\.\\VXFWD", SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                       nullptr);
  };
  HANDLE a = open(), b = open();
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_EQ(engine.creates, 2);
  uint8_t in[2] = {7, 8}, out[2] = {};
  uint32_t n = 0;
  EXPECT_TRUE(DeviceIoControl(a, kEcho, in, 2, out, 2, &n, nullptr));
  EXPECT_EQ(n, 2u);
  EXPECT_FALSE(DeviceIoControl(a, kFail, nullptr, 0, nullptr, 0, &n, nullptr)) << "the engine's failure comes through";
  EXPECT_TRUE(CloseHandle(b));
  EXPECT_EQ(engine.cleanups, 1);

  // After Detach, WithEngine passes nullptr, requests fail with STATUS_INVALID_DEVICE_REQUEST,
  // opens fail with STATUS_NO_SUCH_DEVICE, and closing a reaches no engine callback.
  fwd->Detach();
  TestDriver* seen = &engine;
  fwd->WithEngine([&](TestDriver* e) { seen = e; });
  EXPECT_EQ(seen, nullptr);
  EXPECT_FALSE(DeviceIoControl(a, kEcho, in, 2, out, 2, &n, nullptr));
  EXPECT_EQ(vp::GetLastError(), RtlNtStatusToDosError(STATUS_INVALID_DEVICE_REQUEST));
  EXPECT_EQ(open(), INVALID_HANDLE_VALUE) << "the name still stands, its engine is gone";
  EXPECT_EQ(vp::GetLastError(), RtlNtStatusToDosError(STATUS_NO_SUCH_DEVICE));
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_EQ(engine.creates, 2);
  EXPECT_EQ(engine.cleanups, 1) << "nothing reached the engine after it was detached";
  IoDeleteDevice(dev);
  // The forwarder test has no fixture, so it checks for leaked handles itself against its own
  // baseline.
  EXPECT_EQ(OpenHandleCount(), baseline);
}

TEST_F(DeviceIo, SynchronousRequestsCopyBufferedOutputUpToTheOfferedLength) {
  HANDLE h = Open(false);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t out[8] = {};
  uint32_t n = 0;
  ASSERT_TRUE(DeviceIoControl(h, kEcho, in, 8, out, 8, &n, nullptr));
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(0, std::memcmp(in, out, 8));

  uint8_t small[4] = {};
  ASSERT_TRUE(DeviceIoControl(h, kEcho, in, 8, small, 4, &n, nullptr));
  EXPECT_EQ(n, 4u) << "the byte count is clipped to the output offered";

  uint8_t big[64] = {};
  ASSERT_TRUE(DeviceIoControl(h, kFill, nullptr, 0, big, sizeof big, &n, nullptr));
  for (uint8_t b : big) ASSERT_EQ(b, 0xA5);
  EXPECT_FALSE(DeviceIoControl(h, kFill, nullptr, 0, nullptr, 0, &n, nullptr)) << "no buffer, no descriptor";
  EXPECT_EQ(vp::GetLastError(), ERROR_NO_SYSTEM_RESOURCES);

  EXPECT_FALSE(DeviceIoControl(h, kFail, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(vp::GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(DeviceIoControl(h, 0x12345678, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(vp::GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_FALSE(DeviceIoControl(h, kEcho, nullptr, 4, nullptr, 0, &n, nullptr)) << "length without a buffer";
  EXPECT_EQ(vp::GetLastError(), ERROR_INVALID_PARAMETER);

  // A synchronous request that pends waits for its completion.
  std::thread t([&] {
    while (drv_.PendingCount() == 0) std::this_thread::yield();
    // Spinning until the request is listed keeps the completion from running before the request
    // exists; the 2 bytes filled with 0x77 then come back through the blocked synchronous call.
    drv_.CompleteOldest(STATUS_SUCCESS, 2, 0x77);
  });
  uint8_t o2[2] = {};
  EXPECT_TRUE(DeviceIoControl(h, kPend, nullptr, 0, o2, 2, &n, nullptr));
  t.join();
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(o2[0], 0x77);
  EXPECT_TRUE(CloseHandle(h));
  // Once closed, the handle value is invalid, so a second close fails with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(vp::GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceIo, CompletionPortGetsSuccessesAndLateFailuresButNotImmediateFailures) {
  HANDLE h = Open();
  // The key 0x55 comes back with every completion of this handle; a second association of the same
  // handle is refused.
  HANDLE port = CreateIoCompletionPort(h, nullptr, 0x55, 0);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(CreateIoCompletionPort(h, nullptr, 0, 0), nullptr) << "a handle is associated once";

  uint32_t bytes = 0;
  uintptr_t key = 0;
  OVERLAPPED* got = nullptr;

  OVERLAPPED fail;
  // A request that fails at once returns false with its error and queues nothing, so the
  // zero-timeout get below times out and leaves got null.
  EXPECT_FALSE(DeviceIoControl(h, kFail, nullptr, 0, nullptr, 0, nullptr, &fail));
  EXPECT_EQ(vp::GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &got, 0));
  EXPECT_EQ(vp::GetLastError(), WAIT_TIMEOUT);
  EXPECT_EQ(got, nullptr);

  OVERLAPPED echo;
  uint8_t in[5] = {9, 9, 9, 9, 9}, out[5] = {};
  EXPECT_TRUE(DeviceIoControl(h, kEcho, in, 5, out, 5, nullptr, &echo));
  ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &got, 0));
  EXPECT_EQ(got, &echo);
  EXPECT_EQ(bytes, 5u);
  EXPECT_EQ(key, 0x55u);

  // Issuing the request resets this event and completion sets it again, as the checks before and
  // after the completion show.
  Event ev(true, true);
  OVERLAPPED pend;
  pend.hEvent = &ev;
  uint8_t pout[16] = {};
  EXPECT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, pout, sizeof pout, nullptr, &pend));
  EXPECT_EQ(vp::GetLastError(), ERROR_IO_PENDING);
  EXPECT_FALSE(ev.IsSet()) << "the event is reset when the request is issued";
  EXPECT_FALSE(HasOverlappedIoCompleted(&pend));
  // With wait false, an unfinished request reports ERROR_IO_INCOMPLETE instead of blocking.
  EXPECT_FALSE(GetOverlappedResult(h, &pend, &bytes, false));
  EXPECT_EQ(vp::GetLastError(), ERROR_IO_INCOMPLETE);

  // Completed on another thread while the port get waits up to 5 s.
  std::thread t([&] { drv_.CompleteOldest(STATUS_SUCCESS, 16, 0x3C); });
  ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &got, 5000));
  t.join();
  EXPECT_EQ(got, &pend);
  EXPECT_EQ(bytes, 16u);
  EXPECT_EQ(pout[15], 0x3C);
  EXPECT_TRUE(ev.IsSet());
  EXPECT_TRUE(GetOverlappedResult(h, &pend, &bytes, false));

  OVERLAPPED late;
  EXPECT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, pout, sizeof pout, nullptr, &late));
  // Because this request already pended, its failure is queued to the port, unlike the immediate
  // kFail above; STATUS_UNSUCCESSFUL arrives as ERROR_GEN_FAILURE.
  drv_.CompleteOldest(STATUS_UNSUCCESSFUL, 0, 0);
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &got, 1000));
  EXPECT_EQ(got, &late) << "a failure after pending is reported through the port";
  EXPECT_EQ(vp::GetLastError(), ERROR_GEN_FAILURE);

  // A posted packet with no OVERLAPPED delivers exactly the bytes and key given.
  EXPECT_TRUE(PostQueuedCompletionStatus(port, 7, 8, nullptr));
  ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &got, 0));
  EXPECT_EQ(bytes, 7u);
  EXPECT_EQ(key, 8u);

  EXPECT_TRUE(CloseHandle(h));
  EXPECT_TRUE(CloseHandle(port));
}

TEST_F(DeviceIo, CancellationByThreadByRecordAndOnClose) {
  HANDLE h = Open();
  HANDLE port = CreateIoCompletionPort(h, nullptr, 0, 0);
  OVERLAPPED a, b, c;
  uint8_t buf[4];
  EXPECT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, buf, 4, nullptr, &a));
  EXPECT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, buf, 4, nullptr, &b));

  // CancelIo reaches only the calling thread's requests.
  std::thread other([&] { EXPECT_TRUE(CancelIo(h)); });
  other.join();
  // The other thread's CancelIo succeeds but cancels nothing, because both requests were issued by
  // this thread.
  EXPECT_EQ(drv_.PendingCount(), 2u);

  // CancelIoEx picks b by its OVERLAPPED regardless of thread; its final status is stored in
  // Internal.
  EXPECT_TRUE(CancelIoEx(h, &b));
  uint32_t bytes;
  uintptr_t key;
  OVERLAPPED* got = nullptr;
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &got, 1000));
  EXPECT_EQ(got, &b);
  EXPECT_EQ(vp::GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(static_cast<NTSTATUS>(b.Internal.load()), STATUS_CANCELLED);

  // From the issuing thread CancelIo takes a; nothing is left afterwards, so a cancel-all reports
  // ERROR_NOT_FOUND and both went through OnCancel.
  EXPECT_TRUE(CancelIo(h));
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &got, 1000));
  EXPECT_EQ(got, &a);
  EXPECT_FALSE(CancelIoEx(h, nullptr));
  EXPECT_EQ(vp::GetLastError(), ERROR_NOT_FOUND);
  EXPECT_EQ(drv_.cancels, 2);

  // Close: the engine's cleanup completes what it holds; close comes after.
  EXPECT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, buf, 4, nullptr, &c));
  // Closing runs DispatchCleanup, which ends c with STATUS_CANCELLED itself (cancels stays 2), and
  // only then the close callback.
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_TRUE(HasOverlappedIoCompleted(&c));
  EXPECT_EQ(static_cast<NTSTATUS>(c.Internal.load()), STATUS_CANCELLED);
  EXPECT_EQ(drv_.closes, 1);
  EXPECT_TRUE(CloseHandle(port));
}

// A request cleanup cannot claim keeps the file object alive: closes stays 0 after CloseHandle and
// becomes 1 only when CompleteOldest ends it.
TEST_F(DeviceIo, FileObjectOutlivesItsHandleUntilTheLastRequestCompletes) {
  HANDLE h = Open();
  OVERLAPPED ov;
  uint8_t buf[4];
  // An engine that keeps a request without cancel routine past cleanup.
  EXPECT_FALSE(DeviceIoControl(h, kPendNoCancel, nullptr, 0, buf, 4, nullptr, &ov));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(drv_.cleanups, 1);
  EXPECT_EQ(drv_.closes, 0);
  EXPECT_TRUE(drv_.CompleteOldest(STATUS_SUCCESS, 4, 1));
  EXPECT_TRUE(HasOverlappedIoCompleted(&ov));
  EXPECT_EQ(drv_.closes, 1);
}

TEST_F(DeviceIo, ClosingAPortReleasesItsWaiters) {
  // A port made from INVALID_HANDLE_VALUE has no file associated and only serves waiters and
  // posted packets.
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  ASSERT_NE(port, nullptr);
  std::atomic<uint32_t> err{0};
  std::thread w([&] {
    uint32_t b;
    uintptr_t k;
    OVERLAPPED* o;
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &b, &k, &o, kInfinite));
    err = vp::GetLastError();
  });
  // The 20 ms let the waiter block; either error is accepted, since a waiter that reaches the port
  // after the close sees an invalid handle instead of an abandoned wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(CloseHandle(port));
  w.join();
  EXPECT_TRUE(err == ERROR_ABANDONED_WAIT_0 || err == ERROR_INVALID_HANDLE);
}

TEST_F(DeviceIo, ConcurrentIssueCompleteAndCancelLoseNothing) {
  HANDLE h = Open();
  HANDLE port = CreateIoCompletionPort(h, nullptr, 0, 0);
  constexpr int kPerThread = 300;
  std::atomic<bool> stop{false};
  // The completer keeps claiming the oldest request; when none is claimable it yields, and the
  // comma expression keeps the loop body a single statement.
  std::thread completer([&] {
    while (!stop) drv_.CompleteOldest(STATUS_SUCCESS, 4, 0) || (std::this_thread::yield(), true);
  });
  std::vector<std::thread> issuers;
  std::vector<std::vector<OVERLAPPED>> ovs(3);
  // Output buffers must outlive their requests, which complete on other threads.
  std::vector<uint8_t> out(3 * kPerThread * 4);
  for (int t = 0; t < 3; ++t) {
    ovs[t] = std::vector<OVERLAPPED>(kPerThread);
    issuers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each request gets its own 4 bytes: thread 2, request 5 writes at (2*300+5)*4 = 2420.
        DeviceIoControl(h, kPend, nullptr, 0, &out[(t * kPerThread + i) * 4], 4, nullptr, &ovs[t][i]);
        // Every third request is cancelled right after issue, racing the completer; whichever side
        // claims it, exactly one packet must reach the port.
        if (i % 3 == 0) CancelIoEx(h, &ovs[t][i]);
      }
    });
  }
  for (auto& t : issuers) t.join();
  int seen = 0;
  uint32_t b;
  uintptr_t k;
  OVERLAPPED* o;
  // 3*300 = 900 packets are expected; each get waits up to 5 s, and a null OVERLAPPED means a
  // timeout, that is a lost completion.
  while (seen < 3 * kPerThread) {
    GetQueuedCompletionStatus(port, &b, &k, &o, 5000);
    ASSERT_NE(o, nullptr) << "a completion went missing after " << seen;
    ++seen;
  }
  stop = true;
  completer.join();
  // With all 900 packets seen, no request may remain in the driver's list.
  EXPECT_EQ(drv_.PendingCount(), 0u);
  CloseHandle(h);
  CloseHandle(port);
}

// ---------------------------------------------------------------------------

struct Fired {
  std::mutex m;
  std::vector<int> order;
};

// Appends arg1 under the lock, so order records the sequence in which DPCs ran and the argument
// each carried.
void Record(KDpc*, void* ctx, void* a1, void*) {
  auto* f = static_cast<Fired*>(ctx);
  std::lock_guard lk(f->m);
  f->order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(a1)));
}

TEST(KernelQueue, ManualClockFiresTimersInDueOrder) {
  auto q = KernelQueue::CreateManual();
  Fired f;
  KDpc d1, d2, d3;
  KTimer t1, t2, t3;
  KeInitializeDpc(&d1, Record, &f, q.get());
  KeInitializeDpc(&d2, Record, &f, q.get());
  KeInitializeDpc(&d3, Record, &f, q.get());
  KeInitializeTimer(&t1, q.get());
  KeInitializeTimer(&t2, q.get());
  KeInitializeTimer(&t3, q.get());
  d1.arg1 = reinterpret_cast<void*>(1);
  d2.arg1 = reinterpret_cast<void*>(2);
  d3.arg1 = reinterpret_cast<void*>(3);
  const int64_t start = q->Now();
  // Due times are in 100 ns ticks and Advance takes milliseconds: t2 at 10 ms, t3 at 20 ms, t1 at
  // 30 ms; false means the timer was not already armed.
  EXPECT_FALSE(KeSetTimer(&t1, 30 * 10000, &d1));
  EXPECT_FALSE(KeSetTimer(&t2, 10 * 10000, &d2));
  EXPECT_FALSE(KeSetTimer(&t3, 20 * 10000, &d3));
  EXPECT_TRUE(KeSetTimer(&t3, 50 * 10000, &d3)) << "re-arming reports the timer was set";
  q->Advance(9);
  EXPECT_TRUE(f.order.empty());
  // After 9 + 25 = 34 ms, t2 (10 ms) and t1 (30 ms) have fired in due order, each with its preset
  // arg1; t3, moved to 50 ms, has not.
  q->Advance(25);
  EXPECT_EQ(f.order, (std::vector<int>{2, 1}));
  EXPECT_EQ(q->Now() - start, 34 * 10000);
  // t3 was still armed, so the first cancel reports true and the second false.
  EXPECT_TRUE(KeCancelTimer(&t3));
  EXPECT_FALSE(KeCancelTimer(&t3));
  q->Advance(100);
  EXPECT_EQ(f.order.size(), 2u);

  EXPECT_TRUE(KeInsertQueueDpc(&d1, reinterpret_cast<void*>(7), nullptr));
  // d1 is already queued, so this insert is refused and its argument 8 is dropped; the flush shows
  // 7.
  EXPECT_FALSE(KeInsertQueueDpc(&d1, reinterpret_cast<void*>(8), nullptr));
  EXPECT_TRUE(KeInsertQueueDpc(&d2, reinterpret_cast<void*>(9), nullptr));
  // d2 is dequeued before the flush, so only d1's 7 is appended.
  EXPECT_TRUE(KeRemoveQueueDpc(&d2));
  EXPECT_FALSE(KeRemoveQueueDpc(&d2));
  q->FlushDpcs();
  EXPECT_EQ(f.order, (std::vector<int>{2, 1, 7}));
}

void Nothing(KDpc*, void*, void*, void*) {}

TEST(KernelQueue, AFiringIsAcceptedOnceAndGoesStaleWhenTheTimerIsReArmed) {
  auto q = KernelQueue::CreateManual();
  KTimer t;
  KDpc d;
  KeInitializeTimer(&t, q.get());
  KeInitializeDpc(&d, Nothing, nullptr, q.get());
  EXPECT_FALSE(KeAcceptTimerFiring(&t)) << "never fired";
  KeSetTimer(&t, 10000, &d);
  q->Advance(1);
  // Advance(1) reaches the 1 ms (10000 ticks) due time; the firing can then be accepted once.
  EXPECT_TRUE(KeAcceptTimerFiring(&t));
  EXPECT_FALSE(KeAcceptTimerFiring(&t)) << "accepted once per firing";

  KeSetTimer(&t, 10000, &d);
  q->Advance(1);
  // Re-arming after the firing but before it was accepted makes that firing stale, and a later
  // cancel keeps it stale; only a new firing is accepted.
  KeSetTimer(&t, 50000, &d);  // re-armed before the firing was taken
  EXPECT_FALSE(KeAcceptTimerFiring(&t));
  KeCancelTimer(&t);
  EXPECT_FALSE(KeAcceptTimerFiring(&t)) << "the old firing stays stale after a cancel";
  KeSetTimer(&t, 10000, &d);
  q->Advance(1);
  EXPECT_TRUE(KeAcceptTimerFiring(&t));
}

// The system queue runs on a real clock and its own worker thread, so the test polls instead of
// advancing time.
TEST(KernelQueue, SystemQueueRunsTimersOnItsOwnThreadAndFlushWaits) {
  KernelQueue& q = KernelQueue::System();
  struct Ctx {
    std::atomic<int> n{0};
    std::thread::id tid;
  } c;
  KDpc d;
  KTimer t;
  KeInitializeDpc(
      &d,
      [](KDpc*, void* ctx, void*, void*) {
        auto* cc = static_cast<Ctx*>(ctx);
        cc->tid = std::this_thread::get_id();
        ++cc->n;
      },
      &c, &q);
  KeInitializeTimer(&t, &q);
  KeSetTimer(&t, 2 * 10000, &d);
  // Waits up to 500 × 2 ms for the 2 ms timer; the flush then guarantees its call has finished
  // before n and tid are read.
  for (int i = 0; i < 500 && c.n == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  q.FlushDpcs();
  EXPECT_EQ(c.n, 1);
  EXPECT_NE(c.tid, std::this_thread::get_id());
  // A DPC queued directly, not through a timer, also runs on the worker and is done once FlushDpcs
  // returns.
  KeInsertQueueDpc(&d, nullptr, nullptr);
  q.FlushDpcs();
  EXPECT_EQ(c.n, 2) << "flush returns after every call queued before it";
  EXPECT_GT(q.PerformanceFrequency(), 0);
}

// The worker is woken only for a timer due before the one it sleeps for; a timer
// armed earlier than that one, or after that one was cancelled, must still fire.
TEST(KernelQueue, SystemQueueFiresTimersArmedBeforeAndAfterTheOneItSleepsFor) {
  KernelQueue& q = KernelQueue::System();
  std::atomic<int> fired[3] = {0, 0, 0};
  KDpc d[3];
  KTimer t[3];
  for (int i = 0; i < 3; ++i) {
    KeInitializeDpc(
        &d[i], [](KDpc*, void* ctx, void*, void*) { ++*static_cast<std::atomic<int>*>(ctx); }, &fired[i], &q);
    KeInitializeTimer(&t[i], &q);
  }
  auto waitFor = [](std::atomic<int>& n) {
    for (int i = 0; i < 5000 && n == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return n.load();
  };
  KeSetTimer(&t[0], int64_t{600} * 10'000'000, &d[0]);  // ten minutes: the worker sleeps for it
  // The pause lets the worker start sleeping until the ten-minute timer before t[1] is armed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  KeSetTimer(&t[1], 5 * 10000, &d[1]);  // earlier: the worker must wake for it
  EXPECT_EQ(waitFor(fired[1]), 1) << "an earlier timer waited behind a later one";
  KeSetTimer(&t[2], 2 * 10000, &d[2]);  // armed while the worker sleeps for the long timer
  // Cancelling the timer the worker sleeps for must not keep the worker from firing t[2], armed
  // meanwhile; t[0] itself never fires.
  EXPECT_TRUE(KeCancelTimer(&t[0]));
  EXPECT_EQ(waitFor(fired[2]), 1);
  EXPECT_EQ(fired[0], 0);
  // Flushing before return ensures that no queued call still refers to the stack's d and fired
  // arrays.
  q.FlushDpcs();
}

}  // namespace
