// The component layer: ids, reference counting and interface query, and local
// servers over a private D-Bus bus (creation, IUART calls, releases, clients that
// leave, idle exit, and proxies that never trust a server with a buffer's size).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "bus_fixture.h"
#include "vexa/clserqrx/iuart.h"

namespace vexa::clser::test {
namespace {

using namespace vexa::component;
using namespace std::chrono_literals;

// Waits for a condition with a generous bound; the machine may be busy.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::seconds bound = 30s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Each accepted text must parse to kClsidQRXReg. Braces are optional but must come as a pair, and
// lower-case hex is accepted. A wrong length, an underscore or a misplaced dash as separator, a
// non-hex digit and the empty string are all refused.
TEST(ComponentIds, ParseAndFormat) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"{8290C7DB-24BA-4AC5-A4E8-F7141DAA215A}", true},
      {"8290c7db-24ba-4ac5-a4e8-f7141daa215a", true},
      {"{8290C7DB-24BA-4AC5-A4E8-F7141DAA215A", false},
      {"8290C7DB-24BA-4AC5-A4E8-F7141DAA215", false},
      {"8290C7DB-24BA-4AC5-A4E8-F7141DAA215AA", false},
      {"8290C7DB-24BA-4AC5-A4E8_F7141DAA215A", false},
      {"8290C7DB-24BA-4AC5-A4E8-F7141DAA215G", false},
      {"8290C7DB24BA-4AC5-A4E8-F7141DAA215A--", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto g = ParseGuid(c.text);
    EXPECT_EQ(g.has_value(), c.ok) << c.text;
    if (g) {
      EXPECT_EQ(*g, kClsidQRXReg) << c.text;
    }
  }
  // GuidText always gives the upper-case form with braces, whichever form was parsed, and
  // ParseGuid reads that form back to the same id.
  EXPECT_EQ(GuidText(kClsidQRXReg), "{8290C7DB-24BA-4AC5-A4E8-F7141DAA215A}");
  EXPECT_EQ(GuidText(kIidUART), "{15D3E9BF-5D3A-4907-865E-FA9C05A335C7}");
  EXPECT_EQ(GuidText(kIidClassFactory), "{00000001-0000-0000-C000-000000000046}");
  EXPECT_EQ(ParseGuid(GuidText(kIidUART)), kIidUART);
}

TEST(ComponentIds, ServiceFileNamesTheClassBusName) {
  // The service file is named after the class's bus name plus ".service" and must sit directly in
  // VEXA_SERVICE_DIR.
  std::ifstream f(std::string(VEXA_SERVICE_DIR) + "/" + BusNameOf(kClsidQRXReg) + ".service");
  ASSERT_TRUE(f) << "no service file for " << BusNameOf(kClsidQRXReg) << " in " << VEXA_SERVICE_DIR;
  std::string line, name, exec;
  // rfind(prefix, 0) == 0 is a prefix test. substr(5) drops the "Name=" or "Exec=" key, and a
  // later line with the same key overwrites an earlier one.
  while (std::getline(f, line)) {
    if (line.rfind("Name=", 0) == 0) name = line.substr(5);
    if (line.rfind("Exec=", 0) == 0) exec = line.substr(5);
  }
  EXPECT_EQ(name, BusNameOf(kClsidQRXReg));
  // The whole Exec value is checked as one path, so a value with arguments after the program would
  // fail here.
  EXPECT_TRUE(std::filesystem::exists(exec)) << exec;
}

// A serial port without a camera: remembers what was written, answers reads
// with `reply`, and says when it is gone.
class FakeUart : public Implements<IUART, IAutomation> {
 public:
  // Each instance adds one to the shared counter and its destructor takes one off, so tests can
  // see when the last reference to an object is gone, even across the bus.
  FakeUart(std::atomic<int>* live, std::string* written, std::string reply)
      : live_(live), written_(written), reply_(std::move(reply)) {
    ++*live_;
  }
  Result WriteUART(uint32_t* count, const char16_t* text, int32_t* result) override {
    uint32_t i = 0;
    // Copies until *count characters or a NUL, whichever comes first, keeping only the low byte of
    // each char16_t. The copied number is written back, e.g. count 100 with u"hello\r" gives 6.
    for (; i < *count && text[i]; ++i) *written_ += static_cast<char>(text[i]);
    *count = i;
    *result = 0;
    return kOk;
  }
  Result ReadUART(uint32_t* count, char16_t* text, int32_t* result) override {
    *result = 0;
    // An empty reply stands for a timeout: result -8 and kUartTimeout, with *count and the buffer
    // left untouched.
    if (reply_.empty()) {
      *result = -8;
      return kUartTimeout;
    }
    // One slot is kept for the NUL, so a count of 8 against 20 waiting characters gives n = 7. A
    // count of 0 gives n = 0 and writes nothing, not even the NUL.
    uint32_t n = std::min<uint32_t>(*count ? *count - 1 : 0, static_cast<uint32_t>(reply_.size()));
    for (uint32_t i = 0; i < n; ++i) text[i] = static_cast<unsigned char>(reply_[i]);
    if (*count) text[n] = 0;
    // The reply is consumed from the front, so successive reads continue where the last one
    // stopped.
    reply_.erase(0, n);
    *count = n;
    return kOk;
  }

 protected:
  // The destructor is protected so the object can only be destroyed through Release.
  ~FakeUart() override { --*live_; }

 private:
  std::atomic<int>* live_;
  std::string* written_;
  std::string reply_;
};

class FakeFactory : public Implements<IClassFactory> {
 public:
  FakeFactory(std::atomic<int>* live, std::string* written, std::string reply)
      : live_(live), written_(written), reply_(std::move(reply)) {}
  // The new object starts with one reference. QueryInterface adds the caller's reference, then
  // Release drops the creation reference. On success the caller ends up holding the only
  // reference; on failure the object is destroyed.
  Result CreateInstance(IUnknown* outer, const Guid& iid, void** out) override {
    if (outer) return kNoAggregation;
    auto* o = new FakeUart(live_, written_, reply_);
    Result r = o->QueryInterface(iid, out);
    o->Release();
    return r;
  }
  // Lock requests are accepted and have no effect.
  Result LockServer(bool) override { return kOk; }

 private:
  std::atomic<int>* live_;
  std::string* written_;
  std::string reply_;
};

// new gives a count of 1 and the two successful queries raise it to 3. The refused query and the
// query with a null out-pointer add nothing, so the three Releases return 2, 1 and 0, and the
// object is destroyed only at 0.
TEST(ComponentObjects, QueryInterfaceAndReferenceCounting) {
  std::atomic<int> live{0};
  std::string written;
  IUART* uart = new FakeUart(&live, &written, "x");
  void* p = nullptr;
  EXPECT_EQ(uart->QueryInterface(kIidUnknown, &p), kOk);
  EXPECT_EQ(p, static_cast<void*>(uart));
  EXPECT_EQ(uart->QueryInterface(kIidAutomation, &p), kOk);
  // A non-null sentinel proves that a refused query writes nullptr rather than leaving the old
  // value in place.
  p = reinterpret_cast<void*>(1);
  EXPECT_EQ(uart->QueryInterface(kIidClassFactory, &p), kNoInterface);
  EXPECT_EQ(p, nullptr) << "a refused query leaves no pointer behind";
  EXPECT_EQ(uart->QueryInterface(kIidUART, nullptr), kPointer);
  EXPECT_EQ(uart->Release(), 2u);
  EXPECT_EQ(uart->Release(), 1u);
  EXPECT_EQ(live.load(), 1);
  EXPECT_EQ(uart->Release(), 0u);
  EXPECT_EQ(live.load(), 0);
}

TEST(ComponentActivation, RefusedWithoutInitialisationOrServer) {
  PrivateBus bus;
  if (!bus.Up()) GTEST_SKIP() << "no dbus-daemon: " << bus.Error();
  void* p = reinterpret_cast<void*>(1);
  // Runs on a separate thread, before this thread's InitializeThread, so the call is made without
  // initialisation. It must still clear p.
  std::thread([&] {
    EXPECT_EQ(GetClassObject(kClsidQRXReg, kContextLocalServer, kIidClassFactory, &p), kNotInitialized);
  }).join();
  EXPECT_EQ(p, nullptr);
  InitializeThread();
  // After initialisation, neither an in-process nor a local-server class object exists for this
  // class on the private bus.
  EXPECT_EQ(GetClassObject(kClsidQRXReg, kContextInprocServer, kIidClassFactory, &p), kClassNotRegistered);
  EXPECT_EQ(GetClassObject(kClsidQRXReg, kContextLocalServer, kIidClassFactory, &p), kClassNotRegistered)
      << "no server and no service file on this bus";
  EXPECT_EQ(p, nullptr);
  UninitializeThread();
}

// A server for the QRXReg class in a thread of the test, on the private bus.
class ServedClass : public ::testing::Test {
 protected:
  // Skips when no bus daemon is available. TearDown still runs after a skip, with server_ and
  // factory_ unset.
  void SetUp() override {
    if (!bus_.Up()) GTEST_SKIP() << "no dbus-daemon: " << bus_.Error();
    RegisterUartProxy();
    InitializeThread();
  }
  void Serve(std::string reply, std::chrono::milliseconds idle = 60s) {
    // The server is handed the factory before this creation reference is dropped.
    auto* factory = new FakeFactory(&live_, &written_, std::move(reply));
    server_ = std::make_unique<LocalServer>(kClsidQRXReg, factory);
    factory->Release();
    server_->AddStub(kIidUART, InstallUartStub);
    // Run blocks, so it serves on its own thread. The future yields an empty string when Run
    // returns 0 and the error text otherwise.
    done_ = std::async(std::launch::async, [this, idle] {
      std::string error;
      int rc = server_->Run(BusKind::Session, idle, &error);
      return rc == 0 ? std::string() : error;
    });
    // The name is owned once a class object can be had.
    ASSERT_TRUE(WaitFor([&] {
      void* p = nullptr;
      if (Failed(GetClassObject(kClsidQRXReg, kContextLocalServer, kIidClassFactory, &p))) return false;
      factory_ = static_cast<IClassFactory*>(p);
      return true;
    }));
  }
  // Order matters here: the class object is released first, then the server is stopped and Run
  // must return within 30s with no error. UninitializeThread comes last.
  void TearDown() override {
    if (factory_) factory_->Release();
    if (server_) {
      server_->Stop();
      EXPECT_EQ(done_.wait_for(30s), std::future_status::ready);
      EXPECT_EQ(done_.get(), "");
    }
    UninitializeThread();
  }
  // If creation fails, p stays null, and callers check for that.
  IUART* Create() {
    void* p = nullptr;
    EXPECT_EQ(factory_->CreateInstance(nullptr, kIidUART, &p), kOk);
    return static_cast<IUART*>(p);
  }

  PrivateBus bus_;
  std::atomic<int> live_{0};
  // The test reads written_ only after a call has returned.
  std::string written_;  // written by the server thread while it serves a call
  std::unique_ptr<LocalServer> server_;
  std::future<std::string> done_;
  // Stays null until Serve succeeds. A test that releases the class object itself must reset this
  // to null so TearDown does not release it again.
  IClassFactory* factory_ = nullptr;
};

TEST_F(ServedClass, CallsCrossTheBusAndReadsStayInsideTheBuffer) {
  Serve("0123456789abcdefghij");
  IUART* uart = Create();
  ASSERT_NE(uart, nullptr);
  EXPECT_EQ(live_.load(), 1);
  void* other = nullptr;
  // The refusal comes from FakeFactory's outer check on the server, carried back through the bus.
  EXPECT_EQ(factory_->CreateInstance(reinterpret_cast<IUnknown*>(uart), kIidUART, &other), kNoAggregation);
  EXPECT_EQ(uart->QueryInterface(kIidClassFactory, &other), kNoInterface);

  std::u16string text = u"hello\r";
  // Only up to the NUL goes across, so count comes back as 6.
  uint32_t count = 100;  // more than the text: only up to its NUL goes
  int32_t result = -1;
  EXPECT_EQ(uart->WriteUART(&count, text.c_str(), &result), kOk);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(written_, "hello\r");  // the server wrote it before it answered

  // Reads of 8 characters: 7 and the NUL each time, guards untouched.
  std::u16string got;
  // Each buffer has 8 slots the caller declares plus 4 guard slots. Twenty characters read 7 at a
  // time come back as 7, 7 and 6.
  for (int i = 0; i < 3; ++i) {
    char16_t buf[8 + 4];
    std::fill(std::begin(buf), std::end(buf), u'#');
    count = 8;
    ASSERT_EQ(uart->ReadUART(&count, buf, &result), kOk);
    ASSERT_LE(count, 7u);
    EXPECT_EQ(buf[count], u'\0');
    for (int g = 8; g < 12; ++g) EXPECT_EQ(buf[g], u'#') << "guard " << g;
    got.append(buf, count);
  }
  EXPECT_EQ(got, u"0123456789abcdefghij");

  // Another interface pointer on the same object, through the bus.
  void* unknown = nullptr;
  // The query goes through the bus and adds a reference, so both pointers must be released before
  // the server destroys the object.
  ASSERT_EQ(uart->QueryInterface(kIidUnknown, &unknown), kOk);
  static_cast<IUnknown*>(unknown)->Release();
  uart->Release();
  // The object is destroyed on the server side, possibly after Release has returned here, hence
  // the wait.
  EXPECT_TRUE(WaitFor([&] { return live_.load() == 0; })) << "the server kept a released object";
}

TEST_F(ServedClass, FailuresComeBackAsResults) {
  // FakeUart leaves the buffer and count untouched on a timeout. The count of 0 and the NUL
  // checked below therefore come from the proxy and stub path, not from the fake.
  Serve("");  // every read times out
  IUART* uart = Create();
  ASSERT_NE(uart, nullptr);
  char16_t buf[4] = {u'#', u'#', u'#', u'#'};
  uint32_t count = 4;
  int32_t result = 0;
  EXPECT_EQ(uart->ReadUART(&count, buf, &result), kUartTimeout);
  EXPECT_EQ(result, -8);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(buf[0], u'\0');
  uart->Release();
}

TEST_F(ServedClass, ObjectsOfAClientThatLeavesAreReleased) {
  Serve("x");
  {
    // A client that never releases: its own connection, gone at the end of the block.
    auto connection = sdbus::createSessionBusConnection();
    auto factory = sdbus::createProxy(*connection, BusNameOf(kClsidQRXReg), kFactoryPath);
    Result r = kFail;
    sdbus::ObjectPath path;
    factory->callMethod("CreateInstance")
        .onInterface(kFactoryInterface)
        .withArguments(GuidText(kIidUART))
        .storeResultsTo(r, path);
    ASSERT_EQ(r, kOk);
    EXPECT_EQ(live_.load(), 1);
    // A client cannot release what another holds.
    auto other = sdbus::createSessionBusConnection();
    auto object = sdbus::createProxy(*other, BusNameOf(kClsidQRXReg), path);
    uint32_t left = 99;
    object->callMethod("Release").onInterface(kUnknownInterface).storeResultsTo(left);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(live_.load(), 1);
  }
  // Leaving the block destroys both connections. The server must then release the objects of the
  // client that left.
  EXPECT_TRUE(WaitFor([&] { return live_.load() == 0; })) << "objects of a client gone from the bus stay";
}

TEST_F(ServedClass, ServerLeavesWhenIdle) {
  // The server may leave after 300ms without clients.
  Serve("x", 300ms);
  IUART* uart = Create();
  ASSERT_NE(uart, nullptr);
  // Waiting 1s, well past the 300ms idle bound, shows that a held object keeps the server running.
  EXPECT_NE(done_.wait_for(1s), std::future_status::ready) << "left while a client held objects";
  uart->Release();
  // The class object counts as held too, so it is released as well. Resetting factory_ stops
  // TearDown from releasing it a second time.
  factory_->Release();
  factory_ = nullptr;
  ASSERT_EQ(done_.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(done_.get(), "");
  // Resetting server_ makes TearDown skip Stop and done_.get(), which could not be called a second
  // time on this future.
  server_.reset();
}

// A server that answers ReadUART with more than was asked: the proxy keeps to
// the caller's buffer.
TEST_F(ServedClass, ProxyNeverWritesPastTheCallersBuffer) {
  // A server under its own name answers every ReadUART with count 1000 and 1000 'A's, whatever was
  // asked for.
  auto connection = sdbus::createSessionBusConnection("org.vexa.Test.Hostile");
  auto object = sdbus::createObject(*connection, "/hostile");
  object->registerMethod("ReadUART").onInterface(InterfaceNameOf(kIidUART)).implementedAs([](uint32_t) {
    return std::make_tuple(kOk, 1000u, std::vector<uint16_t>(1000, 'A'), 0);
  });
  object->registerMethod("Release").onInterface(kUnknownInterface).implementedAs([]() { return 0u; });
  object->finishRegistration();
  connection->enterEventLoopAsync();

  // The proxy is built directly over a RemoteObject at that name and path, without a class
  // factory.
  auto client = std::make_shared<RemoteObject::Connection>();
  client->bus = sdbus::createSessionBusConnection();
  auto remote = std::make_shared<RemoteObject>(client, "org.vexa.Test.Hostile", "/hostile");
  void* p = nullptr;
  ASSERT_EQ(MakeProxy(kIidUART, remote, &p), kOk);
  auto* uart = static_cast<IUART*>(p);
  char16_t buf[6 + 4];
  std::fill(std::begin(buf), std::end(buf), u'#');
  // With count 6, the proxy keeps 5 characters plus the NUL despite the reported 1000, and the
  // guards at 6 to 9 stay untouched.
  uint32_t count = 6;
  int32_t result = 0;
  EXPECT_EQ(uart->ReadUART(&count, buf, &result), kOk);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(std::u16string(buf, 6), std::u16string(u"AAAAA\0", 6));
  for (int g = 6; g < 10; ++g) EXPECT_EQ(buf[g], u'#') << "guard " << g;
  uart->Release();
  connection->leaveEventLoop();
}

}  // namespace
}  // namespace vexa::clser::test
