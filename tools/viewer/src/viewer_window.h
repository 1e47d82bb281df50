// The viewer's window: a camera opened through the C interface, its live image and
// statistics on the left, its feature explorer on the right.
#pragma once
#include <QImage>
#include <QMainWindow>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vexa/featureexplorer/FeatureExplorerCtrl.h"
#include "vexa/gentl.h"

class QLabel;
class QPushButton;

namespace vexaviewer {

struct ViewerOptions {
  std::string interfaceName;  // empty: every interface
  std::string device;         // empty: the first camera; else part of its name, or its IP address
  int frames = 0;             // > 0: quit after showing this many frames
  std::string snapshot;       // saved at quit (with --frames) when set
  std::string screenshot;     // the whole window, saved at quit when set
  int timeoutMs = 10000;      // with --frames: give up when no frame came for this long
};

// The explorer's port object: register and memory access through the device port.
class DevicePort : public vexa::featureexplorer::_IPort {
 public:
  explicit DevicePort(PORT_HANDLE port) : port_(port) {}
  int32_t Read(uint64_t address, uint8_t* buffer, uint64_t length) override;
  int32_t Write(uint64_t address, const uint8_t* buffer, uint64_t length) override;

 private:
  PORT_HANDLE port_;
};

class ViewerWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit ViewerWindow(ViewerOptions options);
  ~ViewerWindow() override;

  // Opens the camera and fills the explorer; false with the reason in *why.
  bool Open(std::string* why);
  bool Start(std::string* why);
  void Stop();
  // Saves the last frame shown as PNG; false when there is none or the file fails.
  bool SaveSnapshot(const QString& path);
  uint64_t FramesShown() const { return shown_; }
  int ExitCode() const { return exitCode_; }

 signals:
  void frameShown(uint64_t count);

 private:
  void Acquire();  // the acquisition thread
  void ShowFrame(const QImage& image, bool complete, const QString& problem);
  void Finish(int code, const QString& message);
  void UpdateStats();

  ViewerOptions options_;
  TL_HANDLE tl_ = nullptr;
  IF_HANDLE if_ = nullptr;
  DEV_HANDLE dev_ = nullptr;
  DS_HANDLE ds_ = nullptr;
  EVENT_HANDLE ev_ = nullptr;
  int fd_ = -1;
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<BUFFER_HANDLE> handles_;
  std::unique_ptr<DevicePort> port_;
  vexa::featureexplorer::CFeatureExplorerCtrl* explorer_;
  QLabel* image_;
  QLabel* stats_;
  QPushButton* startStop_;
  QPushButton* snapshotButton_;
  QImage last_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  bool acquiring_ = false;
  uint64_t shown_ = 0, incomplete_ = 0, snapshots_ = 0;
  int exitCode_ = 0;
  std::chrono::steady_clock::time_point started_{}, lastFrame_{};
};

}  // namespace vexaviewer
