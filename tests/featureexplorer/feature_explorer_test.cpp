// The feature explorer against a fake camera: the tree mirrors the categories, edits
// reach the registers, address and MAC features show as people write them, and
// failures are reported. Runs on Qt's offscreen platform; screenshots are written
// next to the test program.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QHeaderView>
#include <QPixmap>
#include <QPushButton>
#include <QTreeWidget>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "vexa/featureexplorer/FeatureExplorerCtrl.h"

using namespace vexa::featureexplorer;

namespace {

// Reads the whole named file from the test data directory as raw bytes; if the file cannot be
// opened the stream stays empty and the result is an empty string.
std::string ReadData(const std::string& name) {
  std::ifstream in(std::string(VEXA_GENICAM_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Fake camera port backed by 0x30000 zero bytes; the tests set registers through PutBE and check
// what the control wrote through BE.
class MemoryPort : public _IPort {
 public:
  std::vector<uint8_t> memory = std::vector<uint8_t>(0x30000, 0);
  bool fail = false;
  int32_t Read(uint64_t address, uint8_t* buffer, uint64_t length) override {
    // An access that would run past the end is refused with -1 like a failing port: with 0x30000
    // bytes, 4 bytes at 0x2FFFC fit exactly, and 5 do not.
    if (fail || address + length > memory.size()) return -1;
    std::memcpy(buffer, memory.data() + address, length);
    return 0;
  }
  int32_t Write(uint64_t address, const uint8_t* buffer, uint64_t length) override {
    if (fail || address + length > memory.size()) return -1;
    std::memcpy(memory.data() + address, buffer, length);
    return 0;
  }
  // Stores the low `bytes` bytes of value with the most significant byte first; PutBE(0x10014,
  // 640, 4) leaves 00 00 02 80 there.
  void PutBE(uint64_t address, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) memory[address + i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
  }
  // Reads `bytes` bytes back with the most significant byte first, the reverse of PutBE, so
  // BE(0x10014, 4) after the write above gives 640.
  uint64_t BE(uint64_t address, int bytes) const {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | memory[address + i];
    return v;
  }
};

class FeatureExplorer : public ::testing::Test {
 protected:
  // The offscreen platform is chosen only when the environment names none. argc and argv are
  // static because QApplication keeps references to them, and the instance check makes the whole
  // suite share one application.
  static void SetUpTestSuite() {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "test_featureexplorer";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) app_ = new QApplication(argc, argv);
  }

  void SetUp() override {
    port.PutBE(0x10010, 1024, 4);
    port.PutBE(0x10014, 640, 4);
    port.PutBE(0x10018, 480, 4);
    port.PutBE(0x10020, 0x01080001, 4);
    // The later edit of ExposureTime to 250 stores 500 at this address.
    port.PutBE(0x10034, 2000, 4);
    port.PutBE(0x0008, 0x000C12345678, 8);
    port.PutBE(0x0024, 0xC0A8010A, 4);
    // Copies ten bytes, the nine characters and their terminating zero.
    std::memcpy(port.memory.data() + 0x68, "TestArea1", 10);
    // With message boxes off, the tests see failures only through errorOccurred, which the next
    // statement collects in errors.
    ctrl.setMessageBoxes(false);
    QObject::connect(&ctrl, &CFeatureExplorerCtrl::errorOccurred,
                     [this](const QString& e) { errors.push_back(e.toStdString()); });
    // The width sets the label column: 630 less 230 gives the 400 the first test expects.
    ctrl.resize(630, 700);
  }

  // The port name and the port are set first because setXml already reads every value through the
  // port; a failing port reports its error during this call.
  void Load(bool readOnly = false) {
    ctrl.setPortName("Device");
    ctrl.setPort(&port);
    ctrl.setReadOnly(readOnly);
    ctrl.setXml(QString::fromStdString(ReadData("area_camera_be.xml")));
  }

  // show and processEvents lay out and paint the widget so that grab captures real content; the
  // saved file's path is returned for the caller's own checks.
  std::string Screenshot(const std::string& name) {
    ctrl.show();
    QApplication::processEvents();
    const std::string path = std::string(VEXA_SCREENSHOT_DIR) + "/" + name;
    EXPECT_TRUE(ctrl.grab().save(QString::fromStdString(path), "PNG"));
    return path;
  }

  static QApplication* app_;
  MemoryPort port;
  CFeatureExplorerCtrl ctrl;
  // Every message from errorOccurred in the order it came; SetUp connects it before any test
  // loads.
  std::vector<std::string> errors;
};

QApplication* FeatureExplorer::app_ = nullptr;

TEST_F(FeatureExplorer, TreeMirrorsTheCategoriesAndEditsReachTheRegisters) {
  Load();
  // The streamed errors[0] is evaluated only when the assertion fails, that is, when errors is not
  // empty.
  ASSERT_TRUE(errors.empty()) << errors[0];
  QTreeWidget* tree = ctrl.tree();
  // The top level is Root's categories, in file order; categories are expanded.
  ASSERT_EQ(tree->topLevelItemCount(), 1);
  QTreeWidgetItem* root = tree->topLevelItem(0);
  EXPECT_EQ(root->text(0), "Root");
  ASSERT_GE(root->childCount(), 2);
  EXPECT_EQ(root->child(0)->text(0), "DeviceControl");
  EXPECT_EQ(root->child(1)->text(0), "ImageFormatControl");
  EXPECT_TRUE(root->child(1)->isExpanded());
  // Label column: the width less 230.
  EXPECT_EQ(tree->columnWidth(0), 400);

  // itemFor gives nullptr for features that have no item, as the check on TLParamsLocked at the
  // end shows.
  QTreeWidgetItem* width = ctrl.itemFor("Width");
  ASSERT_NE(width, nullptr);
  EXPECT_EQ(width->text(1), "640");
  EXPECT_EQ(width->parent()->text(0), "ImageFormatControl");
  EXPECT_TRUE(width->flags() & Qt::ItemIsEditable);
  // Setting the text directly triggers the same write to the register that a committed edit does.
  width->setText(1, "320");  // what the tree's editor does when the user commits
  EXPECT_EQ(port.BE(0x10014, 4), 320u);
  EXPECT_EQ(width->text(1), "320");

  // A refused value: the error names the feature, the item shows the camera's value.
  width->setText(1, "321");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Node 'Width'"), std::string::npos) << errors[0];
  EXPECT_EQ(width->text(1), "320");
  EXPECT_EQ(port.BE(0x10014, 4), 320u);

  // Floats, enumerations and commands.
  ctrl.itemFor("ExposureTime")->setText(1, "250");
  EXPECT_EQ(port.BE(0x10034, 4), 500u);
  // Enumerations and commands are not edited as text; they are widgets placed in column 1 of their
  // items.
  auto* combo = qobject_cast<QComboBox*>(tree->itemWidget(ctrl.itemFor("PixelFormat"), 1));
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->count(), 2);  // Mono16 is not available
  EXPECT_EQ(combo->currentText(), "Mono8");
  combo->setCurrentIndex(combo->findText("Mono12Packed"));
  // PayloadSize follows the new format: (0x010C0006 >> 16) & 0xFF is 12 bits per pixel, so 320 ×
  // 480 × 12 / 8 gives 230400, the same as 320 × 480 × 3 / 2.
  EXPECT_EQ(port.BE(0x10020, 4), 0x010C0006u);
  EXPECT_EQ(ctrl.itemFor("PayloadSize")->text(1), QString::number(320 * 480 * 3 / 2));  // derived values follow
  // Clicking the command button writes 1 to its register at 0x10030.
  auto* button = qobject_cast<QPushButton*>(tree->itemWidget(ctrl.itemFor("AcquisitionStart"), 1));
  ASSERT_NE(button, nullptr);
  button->click();
  EXPECT_EQ(port.BE(0x10030, 4), 1u);

  // Invisible features get no item.
  EXPECT_EQ(ctrl.itemFor("TLParamsLocked"), nullptr);
  const std::string shot = Screenshot("feature_explorer.png");
  // A file of more than 1000 bytes shows that grab produced a painted image and not an empty one.
  EXPECT_GT(QFile(QString::fromStdString(shot)).size(), 1000);
}

TEST_F(FeatureExplorer, AddressesAndMacShowAsPeopleWriteThem) {
  Load();
  QTreeWidgetItem* ip = ctrl.itemFor("GevCurrentIPAddress");
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->text(1), "192.168.1.10");
  ip->setText(1, "192.168.1.20");
  EXPECT_EQ(port.BE(0x0024, 4), 0xC0A80114u);
  ip->setText(1, "192.168.1.300");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(ip->text(1), "192.168.1.20");
  EXPECT_EQ(ctrl.itemFor("GevMACAddress")->text(1), "000C12345678");
  EXPECT_FALSE(ctrl.itemFor("GevMACAddress")->flags() & Qt::ItemIsEditable);  // RO
}

TEST_F(FeatureExplorer, ReadOnlyAndFailingPorts) {
  Load(/*readOnly=*/true);
  QTreeWidgetItem* width = ctrl.itemFor("Width");
  ASSERT_NE(width, nullptr);
  EXPECT_FALSE(width->flags() & Qt::ItemIsEditable);
  EXPECT_FALSE(ctrl.tree()->itemWidget(ctrl.itemFor("PixelFormat"), 1)->isEnabled());

  CFeatureExplorerCtrl failing;
  failing.setMessageBoxes(false);
  std::vector<std::string> failures;
  QObject::connect(&failing, &CFeatureExplorerCtrl::errorOccurred,
                   [&](const QString& e) { failures.push_back(e.toStdString()); });
  port.fail = true;
  failing.setPortName("Device");
  failing.setPort(&port);
  failing.setXml(QString::fromStdString(ReadData("area_camera_be.xml")));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("Failure reading device data"), std::string::npos) << failures[0];

  // Without a port object every access fails the same way; bad XML is reported too.
  CFeatureExplorerCtrl none;
  none.setMessageBoxes(false);
  std::vector<std::string> noPort;
  QObject::connect(&none, &CFeatureExplorerCtrl::errorOccurred,
                   [&](const QString& e) { noPort.push_back(e.toStdString()); });
  none.setXml(QString::fromStdString(ReadData("area_camera_be.xml")));
  none.setXml("<RegisterDescription><Integer Name=\"A\">");
  ASSERT_EQ(noPort.size(), 2u);
  EXPECT_NE(noPort[0].find("Failure reading device data"), std::string::npos) << noPort[0];
  EXPECT_NE(noPort[1].find("not well-formed"), std::string::npos) << noPort[1];

  // The do-nothing port reads zeros.
  CPort empty;
  uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(empty.Read(0, bytes, 4), 0);
  EXPECT_EQ(bytes[0] | bytes[1] | bytes[2] | bytes[3], 0);
}

}  // namespace
