// The viewer: opening a camera through the C interface, the acquisition thread
// (eventfd wait, conversion, requeue) and the window around the image.
#include "viewer_window.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <cstring>

#include "image_convert.h"
#include "vexa/genicam/node_map.h"
#include "vexa/vexa_ext.h"

namespace vexaviewer {

namespace {

// Start announces and queues this many buffers, so the stream can fill the others while one is
// being converted.
constexpr int kBuffers = 4;
// Cap on PayloadSize; Start allocates kBuffers times this much.
constexpr uint64_t kMaxPayload = 256ull * 1024 * 1024;

// The library's last-error text is preferred. The numeric code is used only when that text cannot
// be read or is empty.
std::string Text(GC_ERROR e) {
  char text[256] = {};
  uint32_t size = sizeof text;
  GC_ERROR code = 0;
  if (GCGetLastError(&code, text, &size) == GC_ERR_SUCCESS && text[0]) return std::string(text);
  return "GC_ERROR " + std::to_string(e);
}

// Returns 0 when the library cannot answer, and ConvertImage then rejects the frame for its null
// base or zero size. When the library reports 4 bytes, only the low 32 bits of v are kept.
uint64_t BufferInfo(DS_HANDLE ds, BUFFER_HANDLE b, BUFFER_INFO_CMD cmd) {
  uint64_t v = 0;
  uint32_t size = sizeof v;
  if (DSGetBufferInfo(ds, b, cmd, nullptr, &v, &size) != GC_ERR_SUCCESS) return 0;
  return size == 4 ? static_cast<uint32_t>(v) : v;
}

uint64_t StreamInfo(DS_HANDLE ds, STREAM_INFO_CMD cmd) {
  uint64_t v = 0;
  uint32_t size = sizeof v;
  if (DSGetStreamInfo(ds, cmd, nullptr, &v, &size) != GC_ERR_SUCCESS) return 0;
  return size == 4 ? static_cast<uint32_t>(v) : v;
}

}  // namespace

// Returns 0 only when the full length was transferred. A short transfer after success gives -1,
// and a failed call gives its GC_ERROR. Lengths beyond 32 bits are refused because GCReadData
// takes a 32-bit size.
int32_t DevicePort::Read(uint64_t address, uint8_t* buffer, uint64_t length) {
  if (length > 0xFFFFFFFFu) return -1;
  uint32_t size = static_cast<uint32_t>(length);
  const GC_ERROR e = GCReadData(port_, address, buffer, &size);
  return e == GC_ERR_SUCCESS && size == length ? 0 : (e ? e : -1);
}

// Write follows the same rules as Read.
int32_t DevicePort::Write(uint64_t address, const uint8_t* buffer, uint64_t length) {
  if (length > 0xFFFFFFFFu) return -1;
  uint32_t size = static_cast<uint32_t>(length);
  const GC_ERROR e = GCWriteData(port_, address, buffer, &size);
  return e == GC_ERR_SUCCESS && size == length ? 0 : (e ? e : -1);
}

// The explorer is created here, before Open, because Open gives it the device port and the XML.
ViewerWindow::ViewerWindow(ViewerOptions options) : options_(std::move(options)) {
  setWindowTitle(QStringLiteral("vexa-viewer"));
  auto* split = new QSplitter(this);
  auto* left = new QWidget(split);
  auto* column = new QVBoxLayout(left);
  image_ = new QLabel(QStringLiteral("no image yet"), left);
  image_->setAlignment(Qt::AlignCenter);
  image_->setMinimumSize(480, 360);
  image_->setStyleSheet(QStringLiteral("background: #202020; color: #c0c0c0"));
  stats_ = new QLabel(left);
  auto* buttons = new QHBoxLayout();
  startStop_ = new QPushButton(QStringLiteral("Start"), left);
  snapshotButton_ = new QPushButton(QStringLiteral("Snapshot"), left);
  buttons->addWidget(startStop_);
  buttons->addWidget(snapshotButton_);
  column->addWidget(image_, 1);
  column->addWidget(stats_);
  column->addLayout(buttons);
  explorer_ = new vexa::featureexplorer::CFeatureExplorerCtrl(split);
  explorer_->setMinimumWidth(420);
  explorer_->setMessageBoxes(false);  // errors go to the status line instead of a modal box
  split->addWidget(left);
  split->addWidget(explorer_);
  setCentralWidget(split);
  resize(1100, 700);

  connect(explorer_, &vexa::featureexplorer::CFeatureExplorerCtrl::errorOccurred, this,
          [this](const QString& e) { stats_->setText(QStringLiteral("Error: ") + e); });
  connect(startStop_, &QPushButton::clicked, this, [this] {
    std::string why;
    if (acquiring_)
      Stop();
    else if (!Start(&why))
      stats_->setText(QString::fromStdString("Error: " + why));
  });
  connect(snapshotButton_, &QPushButton::clicked, this, [this] {
    const QString path = QStringLiteral("vexa-snapshot-%1.png").arg(++snapshots_);
    stats_->setText(SaveSnapshot(path) ? QStringLiteral("saved ") + path : QStringLiteral("no snapshot saved"));
  });
  // Every 250 ms the stats are refreshed. With --frames, the run ends with code 5 once lastFrame_,
  // set by Start and each ShowFrame, is older than the timeout.
  auto* timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, [this] {
    UpdateStats();
    if (options_.frames > 0 && acquiring_ &&
        std::chrono::steady_clock::now() - lastFrame_ > std::chrono::milliseconds(options_.timeoutMs))
      Finish(5, QStringLiteral("no frame for %1 ms").arg(options_.timeoutMs));
  });
  timer->start(250);
}

// Stop joins the acquisition thread before any handle is closed. The remaining handles are then
// closed in the reverse order of opening: stream, device, interface, transport layer.
ViewerWindow::~ViewerWindow() {
  Stop();
  delete explorer_;  // its node map reads through the device: gone before the device closes
  explorer_ = nullptr;
  if (ds_) DSClose(ds_);
  if (dev_) DevClose(dev_);
  if (if_) TLCloseInterface(if_);
  if (tl_) TLClose(tl_);
}

namespace {
// "Filter\lo" is named by its full name or, as vexa-tool takes it, by "lo".
bool NamesInterface(const std::string& want, const std::string& name) {
  // Without a backslash, only the exact name matches. With one, the text after the first backslash
  // also matches; for example, "lo" names "Filter\lo".
  const size_t slash = name.find('\\');
  return want == name || (slash != std::string::npos && name.compare(slash + 1, std::string::npos, want) == 0);
}
}  // namespace

// Interfaces are tried in the library's order, and the loop stops at the first camera that opens;
// if_ then stays open for it. A matching camera that refuses to open ends the search at once, and
// the destructor later closes the interface still held in if_.
bool ViewerWindow::Open(std::string* why) {
  GC_ERROR e = TLOpen(&tl_);
  if (e != GC_ERR_SUCCESS) return *why = "the transport layer cannot be opened: " + Text(e), false;
  uint32_t interfaces = 0;
  TLGetNumInterfaces(tl_, &interfaces);
  for (uint32_t i = 0; i < interfaces && !dev_; ++i) {
    char name[512] = {};
    uint32_t size = sizeof name;
    if (TLGetInterfaceName(tl_, i, name, &size) != GC_ERR_SUCCESS) continue;
    if (!options_.interfaceName.empty() && !NamesInterface(options_.interfaceName, name)) continue;
    if (TLOpenInterface(tl_, name, &if_) != GC_ERR_SUCCESS) continue;
    uint32_t devices = 0;
    TLGetNumDevices(if_, &devices);
    for (uint32_t d = 0; d < devices; ++d) {
      char dname[512] = {};
      size = sizeof dname;
      if (TLGetDeviceName(if_, d, dname, &size) != GC_ERR_SUCCESS) continue;
      char ip[64] = {};
      uint32_t ipSize = sizeof ip;
      TLGetDeviceInfo(if_, dname, DEVICE_INFO_IP_STRING, nullptr, ip, &ipSize);
      // A camera matches on its exact IP text or on any substring of its name. A failed IP query
      // leaves ip empty, so only the name can match.
      if (!options_.device.empty() && options_.device != ip && !std::strstr(dname, options_.device.c_str())) continue;
      e = TLOpenDevice(if_, dname, DEVICE_ACCESS_EXCLUSIVE_CONTROL, &dev_);
      if (e != GC_ERR_SUCCESS) return *why = std::string("camera ") + dname + " cannot be opened: " + Text(e), false;
      setWindowTitle(QStringLiteral("vexa-viewer: ") + QString::fromUtf8(dname));
      break;
    }
    if (!dev_) {
      TLCloseInterface(if_);
      if_ = nullptr;
    }
  }
  if (!dev_) return *why = "no camera found" + (options_.device.empty() ? "" : " matching " + options_.device), false;

  // The first call with a null buffer asks for the size; the second fills the string. strnlen then
  // drops the trailing NULs that the reported size included.
  uint32_t size = 0;
  e = VexaGetDescriptionFile(dev_, nullptr, &size);
  std::string xml(size, '\0');
  if (e == GC_ERR_SUCCESS) e = VexaGetDescriptionFile(dev_, xml.data(), &size);
  if (e != GC_ERR_SUCCESS) return *why = "the camera's description file cannot be read: " + Text(e), false;
  xml.resize(strnlen(xml.c_str(), xml.size()));
  port_ = std::make_unique<DevicePort>(dev_);
  QString loadError;
  // This temporary connection collects errors the explorer emits while setXml runs. It is
  // disconnected before returning, so the by-reference lambda never outlives loadError.
  auto c = connect(explorer_, &vexa::featureexplorer::CFeatureExplorerCtrl::errorOccurred, this,
                   [&](const QString& err) { loadError = err; });
  explorer_->setPortName(QStringLiteral("Device"));
  explorer_->setPort(port_.get());
  explorer_->setXml(QString::fromStdString(xml));
  disconnect(c);
  if (!loadError.isEmpty()) return *why = "the description file: " + loadError.toStdString(), false;
  return true;
}

// The stream is created once and kept across Start and Stop. Buffers are queued and the new-buffer
// event is registered before the library's acquisition starts. The camera's AcquisitionStart is
// sent last, once the stream side is ready.
bool ViewerWindow::Start(std::string* why) {
  if (acquiring_) return true;
  auto* map = explorer_->nodeMap();
  uint64_t payload = 0;
  try {
    vexa::genicam::INode* p = map ? map->GetNode("PayloadSize") : nullptr;
    if (!p || !p->AsInteger()) return *why = "the camera has no PayloadSize feature", false;
    payload = static_cast<uint64_t>(p->AsInteger()->GetValue());
  } catch (const vexa::genicam::GenericException& e) {
    return *why = e.GetDescription(), false;
  }
  if (payload == 0 || payload > kMaxPayload)
    return *why = "payload size " + std::to_string(payload) + " out of range", false;
  GC_ERROR e = ds_ ? GC_ERR_SUCCESS : DevCreateDataStream(dev_, 0, &ds_);
  if (e != GC_ERR_SUCCESS) return *why = "the stream cannot be set up: " + Text(e), false;
  // These vectors own the memory handed to DSAnnounceBuffer, so they must outlive their handles
  // until Stop revokes them.
  buffers_.assign(kBuffers, std::vector<uint8_t>(payload));
  handles_.clear();
  for (auto& b : buffers_) {
    BUFFER_HANDLE h = nullptr;
    if ((e = DSAnnounceBuffer(ds_, b.data(), static_cast<uint32_t>(b.size()), nullptr, &h)) != GC_ERR_SUCCESS ||
        (e = DSQueueBuffer(ds_, h)) != GC_ERR_SUCCESS)
      return *why = "buffers cannot be announced: " + Text(e), false;
    handles_.push_back(h);
  }
  fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (fd_ < 0 || (e = GCRegisterEvent(ds_, EVENT_TYPE_NEW_BUFFER, fd_, &ev_)) != GC_ERR_SUCCESS)
    return *why = "no event for new buffers: " + Text(e), false;
  if ((e = DSStartAcquisition(ds_, 0, UINT64_MAX)) != GC_ERR_SUCCESS)
    return *why = "the acquisition cannot start: " + Text(e), false;
  // running_ keeps the worker loop going, while acquiring_ is the state the window and Stop look
  // at. Both are set before the thread starts, so a failing AcquisitionStart can be undone through
  // Stop.
  running_ = true;
  acquiring_ = true;
  thread_ = std::thread([this] { Acquire(); });
  try {
    if (auto* n = map->GetNode("AcquisitionStart"); n && n->AsCommand()) n->AsCommand()->Execute();
  } catch (const vexa::genicam::GenericException& ex) {
    Stop();
    return *why = std::string("AcquisitionStart: ") + ex.GetDescription(), false;
  }
  // Both clocks restart here, so the frame rate and the --frames timeout count from this start.
  started_ = lastFrame_ = std::chrono::steady_clock::now();
  startStop_->setText(QStringLiteral("Stop"));
  return true;
}

void ViewerWindow::Stop() {
  // Stop can be called more than once: the destructor, Finish and the button all call it, and only
  // the first call does the work.
  if (!acquiring_) return;
  acquiring_ = false;
  try {
    auto* map = explorer_ ? explorer_->nodeMap() : nullptr;
    if (auto* n = map ? map->GetNode("AcquisitionStop") : nullptr; n && n->AsCommand()) n->AsCommand()->Execute();
  } catch (const vexa::genicam::GenericException&) {
    // The camera stops by itself when control is released.
  }
  // The worker leaves within one 100 ms poll after this and is joined before the library's
  // acquisition stops. Buffers are revoked before their vectors are freed, because the library was
  // given pointers into them.
  running_ = false;
  if (thread_.joinable()) thread_.join();
  DSStopAcquisition(ds_, 0);
  if (ev_) GCUnregisterEvent(ev_, nullptr);
  ev_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  DSFlushQueue(ds_, 0);
  for (BUFFER_HANDLE h : handles_) DSRevokeBuffer(ds_, h, nullptr, nullptr);
  handles_.clear();
  buffers_.clear();
  if (startStop_) startStop_->setText(QStringLiteral("Start"));
}

// Runs on the worker thread. The 100 ms poll timeout lets it recheck running_ even when no frame
// arrives.
void ViewerWindow::Acquire() {
  while (running_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    BUFFER_HANDLE filled = nullptr;
    uint32_t size = sizeof filled;
    const GC_ERROR result = GCGetEventData(ev_, &filled, &size);
    // No buffer handle came with the event, so there is nothing to convert or requeue.
    if (!filled) continue;
    const auto* base = reinterpret_cast<const uint8_t*>(BufferInfo(ds_, filled, BUFFER_INFO_BASE));
    const uint64_t bytes = BufferInfo(ds_, filled, BUFFER_INFO_SIZE);
    const auto width = static_cast<uint32_t>(BufferInfo(ds_, filled, BUFFER_INFO_WIDTH));
    const auto height = static_cast<uint32_t>(BufferInfo(ds_, filled, BUFFER_INFO_HEIGHT));
    const auto pf = static_cast<uint32_t>(BufferInfo(ds_, filled, BUFFER_INFO_PIXELFORMAT));
    std::string why;
    QImage image = ConvertImage(base, static_cast<size_t>(bytes), width, height, pf, &why);
    // Requeuing right after conversion is possible because the QImage holds its own copy of the
    // pixels.
    DSQueueBuffer(ds_, filled);
    // A frame whose event data did not read cleanly is still shown but counted as incomplete.
    const bool complete = result == GC_ERR_SUCCESS;
    // The image and its reason cross to the GUI thread by value through a queued call.
    QMetaObject::invokeMethod(
        this, [this, image, complete, why] { ShowFrame(image, complete, QString::fromStdString(why)); },
        Qt::QueuedConnection);
  }
}

void ViewerWindow::ShowFrame(const QImage& image, bool complete, const QString& problem) {
  // Frames still queued after Stop are dropped here rather than shown or counted.
  if (!acquiring_) return;
  lastFrame_ = std::chrono::steady_clock::now();
  // Incomplete frames are counted even when they cannot be shown.
  if (!complete) ++incomplete_;
  if (image.isNull()) {
    stats_->setText(QStringLiteral("frame not shown: ") + problem);
    return;
  }
  last_ = image;
  image_->setPixmap(QPixmap::fromImage(image).scaled(image_->size(), Qt::KeepAspectRatio));
  ++shown_;
  emit frameShown(shown_);
  // Reaching the --frames count ends the run with code 0.
  if (options_.frames > 0 && shown_ >= static_cast<uint64_t>(options_.frames)) Finish(0, QString());
}

void ViewerWindow::UpdateStats() {
  if (!ds_ || !acquiring_) return;
  // The frame rate is frames over elapsed seconds; for example, 30 frames in 2.0 s shows "15.0
  // fps". Lost packets read 0 when the stream cannot report them.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  const uint64_t lost = StreamInfo(ds_, STREAM_INFO_PACKETS_MISSING);
  stats_->setText(QStringLiteral("%1 frames, %2 fps, %3 incomplete, %4 packets lost")
                      .arg(shown_)
                      .arg(secs > 0 ? shown_ / secs : 0.0, 0, 'f', 1)
                      .arg(incomplete_)
                      .arg(lost));
}

// Returns false when no frame has been shown yet or the PNG cannot be written.
bool ViewerWindow::SaveSnapshot(const QString& path) { return !last_.isNull() && last_.save(path, "PNG"); }

// Stop runs before the files are saved, so last_ is the final frame. A failed save turns a 0 code
// into 1 but keeps any other code, such as 5. QApplication::exit makes app.exec in main return the
// code.
void ViewerWindow::Finish(int code, const QString& message) {
  UpdateStats();
  Stop();
  if (!options_.snapshot.empty() && !SaveSnapshot(QString::fromStdString(options_.snapshot))) {
    std::fprintf(stderr, "vexa-viewer: the snapshot %s was not saved\n", options_.snapshot.c_str());
    if (code == 0) code = 1;
  }
  if (!options_.screenshot.empty() && !grab().save(QString::fromStdString(options_.screenshot), "PNG")) {
    std::fprintf(stderr, "vexa-viewer: the screenshot %s was not saved\n", options_.screenshot.c_str());
    if (code == 0) code = 1;
  }
  if (!message.isEmpty()) std::fprintf(stderr, "vexa-viewer: %s\n", message.toLocal8Bit().constData());
  std::printf("%llu frames shown, %llu incomplete\n", static_cast<unsigned long long>(shown_),
              static_cast<unsigned long long>(incomplete_));
  std::fflush(stdout);
  exitCode_ = code;
  QApplication::exit(code);
}

}  // namespace vexaviewer
