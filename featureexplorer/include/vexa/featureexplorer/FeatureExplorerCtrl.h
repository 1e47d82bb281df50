// The feature explorer: a camera's GenICam features as an editable property tree.
// The hosting application gives it the description file's text, the name of the
// port node and a port object; the control is itself the node map's port and
// forwards every access to that object.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <map>
#include <memory>

#include "vexa/genicam/node_map.h"

class QTreeWidget;
class QTreeWidgetItem;

namespace vexa::featureexplorer {

// What the hosting application implements: register and memory access of the
// camera. Results below zero are failures.
class _IPort {
 public:
  virtual ~_IPort() = default;
  virtual int32_t Read(uint64_t address, uint8_t* buffer, uint64_t length) = 0;
  virtual int32_t Write(uint64_t address, const uint8_t* buffer, uint64_t length) = 0;
};

// A port that reaches no camera: reads give zeros, writes are dropped.
class CPort : public _IPort {
 public:
  int32_t Read(uint64_t address, uint8_t* buffer, uint64_t length) override;
  int32_t Write(uint64_t address, const uint8_t* buffer, uint64_t length) override;
};

// An IPv4 address as one 32-bit value, most significant byte first in the dotted
// form ("192.168.1.10" is 0xC0A8010A).
class CPropTreeItemIPAddress {
 public:
  static QString Format(uint32_t value);
  // False when the text is not four numbers 0 to 255 separated by dots.
  static bool Parse(const QString& text, uint32_t* value);
};

class CFeatureExplorerCtrl : public QWidget, public vexa::genicam::IPort {
  Q_OBJECT
  Q_PROPERTY(QString xml READ xml WRITE setXml)
  Q_PROPERTY(QString portName READ portName WRITE setPortName)
  Q_PROPERTY(bool readOnly READ readOnly WRITE setReadOnly)
  // Off for automation: errors are then only signalled, not shown in a modal box.
  Q_PROPERTY(bool messageBoxes READ messageBoxes WRITE setMessageBoxes)

 public:
  explicit CFeatureExplorerCtrl(QWidget* parent = nullptr);
  ~CFeatureExplorerCtrl() override;

  QString xml() const { return xml_; }
  // Loads the description and builds the tree; set portName and port first, since
  // building reads every shown feature. A second description replaces the first.
  void setXml(const QString& xml);
  QString portName() const { return portName_; }
  void setPortName(const QString& name);
  _IPort* port() const { return port_; }
  void setPort(_IPort* port);
  bool readOnly() const { return readOnly_; }
  // Applies to items built later.
  void setReadOnly(bool readOnly);
  bool messageBoxes() const { return messageBoxes_; }
  void setMessageBoxes(bool on) { messageBoxes_ = on; }
  bool isModified() const { return modified_; }

  // The About dialog, version 1.0.
  Q_INVOKABLE void AboutBox();

  // The tree and the item of a feature (null when it has none), for hosts and tests.
  QTreeWidget* tree() const { return tree_; }
  QTreeWidgetItem* itemFor(const QString& featureName) const;
  vexa::genicam::CNodeMapRef* nodeMap() const { return map_.get(); }
  // Reads every shown item again from its feature.
  void refresh();

  // IPort: the node map's accesses, forwarded to the port object.
  void Read(void* pBuffer, int64_t address, int64_t length) override;
  void Write(const void* pBuffer, int64_t address, int64_t length) override;
  vexa::genicam::EAccessMode GetAccessMode() const override { return vexa::genicam::RW; }

 signals:
  // A GenICam error while loading or committing, with its description.
  void errorOccurred(const QString& description);
  // An edit reached the camera (after the item was refreshed).
  void featureChanged(const QString& featureName);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  enum class ItemKind { Category, Edit, Static, IPAddress, Combo, Command };
  struct Shown {
    vexa::genicam::INode* node;
    ItemKind kind;
  };
  void Build(vexa::genicam::INode* root);
  void Commit(QTreeWidgetItem* item);
  void RefreshItem(QTreeWidgetItem* item, const Shown& shown);
  void RefreshAll();
  void ReportError(const QString& description);

  QTreeWidget* tree_;
  std::unique_ptr<vexa::genicam::CNodeMapRef> map_;
  QString xml_;
  QString portName_;
  _IPort* port_ = nullptr;
  bool readOnly_ = false;
  bool messageBoxes_ = true;
  bool modified_ = false;
  bool updating_ = false;  // items being filled by the control, not edited by the user
  std::map<QTreeWidgetItem*, Shown> items_;
};

}  // namespace vexa::featureexplorer
