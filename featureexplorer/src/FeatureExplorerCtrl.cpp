// The feature explorer's tree: built from the category tree with an explicit stack,
// one editor per node kind, edits written back with the node map's checks.
#include "vexa/featureexplorer/FeatureExplorerCtrl.h"

#include <QComboBox>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QStringList>
#include <QTreeWidget>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vexa::featureexplorer {

using namespace vexa::genicam;

namespace {

// Column 0 holds the feature name and column 1 its value. Only edits in this column are written
// back to a node.
constexpr int kValueColumn = 1;
constexpr int kLabelMargin = 230;  // the value column keeps this much of the width

// Address features shown as dotted IPv4: names whose characters 10 to 12 are
// "IPA", "Sub" or "Def" (GevCurrentIPAddress, GevCurrentSubnetMask, ...).
bool IsAddressName(const std::string& name) {
  // A name shorter than 13 characters cannot hold all of positions 10 to 12, so it is never an
  // address, and the later substr never comes up short.
  if (name.size() < 13) return false;
  const std::string part = name.substr(10, 3);
  return part == "IPA" || part == "Sub" || part == "Def";
}

QString IntegerText(const std::string& name, int64_t value) {
  // The MAC address is shown as at least 12 upper-case hex digits, zero padded: 0x1A2B gives
  // "000000001A2B". The 24-byte buffer also fits the 16 digits of a negative value read as
  // unsigned.
  if (name == "GevMACAddress") {
    char text[24];
    std::snprintf(text, sizeof text, "%012" PRIX64, static_cast<uint64_t>(value));
    return QString::fromLatin1(text);
  }
  // Every other integer is shown in signed decimal.
  return QString::number(static_cast<qlonglong>(value));
}

// 15 significant digits with 'g' formatting: 0.1 shows as "0.1", and very large or small values
// switch to exponent form.
QString FloatText(double value) { return QString::number(value, 'g', 15); }

}  // namespace

// The address is ignored. The call always reports 0, so a caller sees success with a zeroed
// buffer.
int32_t CPort::Read(uint64_t, uint8_t* buffer, uint64_t length) {
  // Nothing to read from: zeros, so no caller ever sees uninitialised memory.
  if (buffer && length) std::memset(buffer, 0, static_cast<size_t>(length));
  return 0;
}

// Data is discarded and 0 returned, so writes through this port always appear to succeed.
int32_t CPort::Write(uint64_t, const uint8_t*, uint64_t) { return 0; }

QString CPropTreeItemIPAddress::Format(uint32_t v) {
  return QStringLiteral("%1.%2.%3.%4").arg(v >> 24).arg((v >> 16) & 0xFF).arg((v >> 8) & 0xFF).arg(v & 0xFF);
}

// The trimmed text must be exactly four dot-separated decimal fields, each from 0 to 255. An empty
// or non-numeric field fails toUInt. *value is written only on success.
bool CPropTreeItemIPAddress::Parse(const QString& text, uint32_t* value) {
  const QStringList parts = text.trimmed().split(QLatin1Char('.'));
  if (parts.size() != 4) return false;
  uint32_t v = 0;
  for (const QString& p : parts) {
    bool ok = false;
    const uint n = p.toUInt(&ok, 10);
    if (!ok || n > 255) return false;
    v = (v << 8) | n;
  }
  *value = v;
  return true;
}

// Editing starts on a double click, the platform edit key, or a click on an already selected item.
CFeatureExplorerCtrl::CFeatureExplorerCtrl(QWidget* parent) : QWidget(parent), tree_(new QTreeWidget(this)) {
  tree_->setColumnCount(2);
  tree_->setHeaderLabels({QStringLiteral("Feature"), QStringLiteral("Value")});
  tree_->setGeometry(0, 0, width(), height());
  tree_->setColumnWidth(0, std::max(0, width() - kLabelMargin));
  tree_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                         QAbstractItemView::SelectedClicked);
  // itemChanged also fires when code sets a value's text. The updating_ guard keeps refreshes from
  // being committed back as user edits.
  connect(tree_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
    if (!updating_ && column == kValueColumn) Commit(item);
  });
}

CFeatureExplorerCtrl::~CFeatureExplorerCtrl() {
  // The tree's widgets call back into the map: take them down first.
  delete tree_;
  tree_ = nullptr;
}

// The tree keeps covering the whole widget. For example, a width of 600 gives the name column 370
// pixels.
void CFeatureExplorerCtrl::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  tree_->setGeometry(0, 0, width(), height());
  tree_->setColumnWidth(0, std::max(0, width() - kLabelMargin));
}

// This takes effect only on the next setXml, where Connect uses the name.
void CFeatureExplorerCtrl::setPortName(const QString& name) {
  portName_ = name;
  modified_ = true;
}

// Read and Write use port_ at call time, so a new port applies at once.
void CFeatureExplorerCtrl::setPort(_IPort* port) {
  port_ = port;
  modified_ = true;
}

// writable is decided in Build, so this changes editability only for trees built afterwards.
void CFeatureExplorerCtrl::setReadOnly(bool readOnly) {
  readOnly_ = readOnly;
  modified_ = true;
}

void CFeatureExplorerCtrl::AboutBox() {
  QMessageBox::about(this, QStringLiteral("About FeatureExplorer"),
                     QStringLiteral("FeatureExplorer Control\nVersion 1.0"));
}

// Node-map reads go to port_. A missing port, a negative length or a negative result from the port
// becomes an AccessException.
void CFeatureExplorerCtrl::Read(void* pBuffer, int64_t address, int64_t length) {
  if (!port_ || length < 0 ||
      port_->Read(static_cast<uint64_t>(address), static_cast<uint8_t*>(pBuffer), static_cast<uint64_t>(length)) < 0)
    VEXA_GC_THROW(AccessException, "Failure reading device data");
}

// This mirrors Read for writes, with the same three failure cases.
void CFeatureExplorerCtrl::Write(const void* pBuffer, int64_t address, int64_t length) {
  if (!port_ || length < 0 ||
      port_->Write(static_cast<uint64_t>(address), static_cast<const uint8_t*>(pBuffer),
                   static_cast<uint64_t>(length)) < 0)
    VEXA_GC_THROW(AccessException, "Failure writing device data");
}

// The signal is always emitted. The modal box appears only when messageBoxes_ is set.
void CFeatureExplorerCtrl::ReportError(const QString& description) {
  emit errorOccurred(description);
  if (messageBoxes_) QMessageBox::critical(this, QStringLiteral("Error"), description);
}

// The tree and items_ are cleared before map_ is replaced. Items keep raw INode pointers into the
// old map, which make_unique destroys. Clearing runs under updating_ so no itemChanged is
// committed.
void CFeatureExplorerCtrl::setXml(const QString& xml) {
  xml_ = xml;
  // A new description replaces the tree and the node map of the last one.
  updating_ = true;
  tree_->clear();
  items_.clear();
  updating_ = false;
  tree_->setGeometry(0, 0, width(), height());
  tree_->setColumnWidth(0, std::max(0, width() - kLabelMargin));
  map_ = std::make_unique<CNodeMapRef>("Device");
  try {
    const QByteArray text = xml.toUtf8();
    map_->LoadXMLFromString(std::string_view(text.constData(), static_cast<size_t>(text.size())));
    // Connect binds this control as the port node named portName_. It returns false when the
    // description has no such node.
    if (!map_->Connect(this, portName_.toStdString()))
      VEXA_GC_THROW(LogicalErrorException, "the description has no port node named '" + portName_.toStdString() + "'");
    INode* root = map_->GetNode("Root");
    if (!root) VEXA_GC_THROW(LogicalErrorException, "the description has no node named 'Root'");
    Build(root);
    modified_ = true;
  } catch (const GenericException& e) {
    // On any failure the tree stays empty or partly built, and modified_ is not set.
    ReportError(QString::fromStdString(e.GetDescription()));
  }
}

// This is a linear scan of items_. It returns nullptr when the feature is not shown, for example
// because it was skipped as invisible.
QTreeWidgetItem* CFeatureExplorerCtrl::itemFor(const QString& featureName) const {
  const std::string name = featureName.toStdString();
  for (const auto& [item, shown] : items_)
    if (shown.node->GetName() == name) return item;
  return nullptr;
}

void CFeatureExplorerCtrl::Build(INode* root) {
  // Depth-first in file order with an explicit stack; a GenICam exception ends the
  // build and the items made so far stay.
  struct Pending {
    INode* node;
    QTreeWidgetItem* parent;
  };
  // The root is seeded with no parent, so it becomes a top-level item.
  std::vector<Pending> stack{{root, nullptr}};
  updating_ = true;
  // This guard clears updating_ on every exit, including a GenICam exception thrown out of the
  // loop.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{updating_};
  while (!stack.empty()) {
    const Pending p = stack.back();
    stack.pop_back();
    INode* n = p.node;
    const EAccessMode mode = n->GetAccessMode();
    // A skipped node's children are never pushed, so its whole subtree is left out.
    if (n->GetVisibility() == Invisible || mode == NI || mode == NA) continue;

    ItemKind kind;
    // The first matching interface decides the kind. A read-write string becomes Edit and any
    // other string Static. An integer whose name passes IsAddressName becomes IPAddress. Unmatched
    // node types get no item.
    if (n->AsCategory())
      kind = ItemKind::Category;
    else if (n->AsString())
      kind = mode == RW ? ItemKind::Edit : ItemKind::Static;
    else if (n->AsEnumeration())
      kind = ItemKind::Combo;
    else if (n->AsCommand())
      kind = ItemKind::Command;
    else if (n->AsInteger())
      kind = IsAddressName(n->GetName()) ? ItemKind::IPAddress : ItemKind::Edit;
    else if (n->AsFloat())
      kind = ItemKind::Edit;
    else
      continue;

    auto* item = p.parent ? new QTreeWidgetItem(p.parent) : new QTreeWidgetItem(tree_);
    item->setText(0, QString::fromStdString(n->GetName()));
    item->setToolTip(0, QString::fromStdString(n->GetToolTip()));
    item->setToolTip(kValueColumn, QString::fromStdString(n->GetToolTip()));
    // Writing needs the control not to be read-only and the node to be RW or WO.
    const bool writable = !readOnly_ && (mode == RW || mode == WO);
    // items_ maps each item to its node and kind, for Commit and the refresh methods.
    items_[item] = {n, kind};
    if (kind == ItemKind::Category) {
      item->setExpanded(true);
      const auto features = n->AsCategory()->GetFeatures();
      // Features are pushed in reverse so they pop in file order: A, B, C are pushed as C, B, A,
      // and A is built first.
      for (auto f = features.rbegin(); f != features.rend(); ++f) stack.push_back({*f, item});
      continue;
    }
    // Only Edit and IPAddress values are edited in place. Static, Combo and Command items are
    // never made editable.
    if (writable && (kind == ItemKind::Edit || kind == ItemKind::IPAddress))
      item->setFlags(item->flags() | Qt::ItemIsEditable);
    if (kind == ItemKind::Combo) {
      // Entries that are not implemented or not available are left out. Each entry carries its
      // integer value, which RefreshItem searches with findData.
      auto* combo = new QComboBox();
      for (IEnumEntry* e : n->AsEnumeration()->GetEntries()) {
        const EAccessMode em = e->GetNode()->GetAccessMode();
        if (em == NI || em == NA) continue;
        combo->addItem(QString::fromStdString(e->GetSymbolic()), QVariant::fromValue<qlonglong>(e->GetValue()));
      }
      combo->setEnabled(writable);
      tree_->setItemWidget(item, kValueColumn, combo);
      // RefreshItem's setCurrentIndex also emits this signal. The updating_ check keeps that from
      // becoming a write.
      connect(combo, &QComboBox::currentIndexChanged, this, [this, item] {
        if (!updating_) Commit(item);
      });
    } else if (kind == ItemKind::Command) {
      auto* button = new QPushButton(QStringLiteral("Execute"));
      button->setEnabled(writable);
      tree_->setItemWidget(item, kValueColumn, button);
      // A click executes the command through Commit.
      connect(button, &QPushButton::clicked, this, [this, item] { Commit(item); });
    }
    // A write-only feature shows no value.
    if (mode != WO) RefreshItem(item, items_[item]);
  }
}

// The previous updating_ is restored rather than cleared, so a call from inside Build leaves
// Build's guard in place.
void CFeatureExplorerCtrl::RefreshItem(QTreeWidgetItem* item, const Shown& shown) {
  INode* n = shown.node;
  const bool was = updating_;
  updating_ = true;
  struct Restore {
    bool& flag;
    bool value;
    ~Restore() { flag = value; }
  } restore{updating_, was};
  // Categories and commands have no value text.
  switch (shown.kind) {
    case ItemKind::Category:
    case ItemKind::Command:
      break;
    case ItemKind::Edit:
    case ItemKind::Static:
      if (n->AsString())
        item->setText(kValueColumn, QString::fromStdString(n->AsString()->GetValue()));
      else if (n->AsInteger())
        item->setText(kValueColumn, IntegerText(n->GetName(), n->AsInteger()->GetValue()));
      else if (n->AsFloat())
        item->setText(kValueColumn, FloatText(n->AsFloat()->GetValue()));
      break;
    case ItemKind::IPAddress:
      item->setText(kValueColumn,
                    CPropTreeItemIPAddress::Format(static_cast<uint32_t>(n->AsInteger()->GetValue() & 0xFFFFFFFF)));
      break;
    case ItemKind::Combo: {
      auto* combo = qobject_cast<QComboBox*>(tree_->itemWidget(item, kValueColumn));
      if (!combo) break;
      // If the value matches no listed entry, findData gives -1 and the combo shows no selection.
      const qlonglong v = n->AsEnumeration()->GetIntValue();
      combo->setCurrentIndex(combo->findData(QVariant::fromValue<qlonglong>(v)));
      break;
    }
  }
}

// Items not in items_ are ignored.
void CFeatureExplorerCtrl::Commit(QTreeWidgetItem* item) {
  auto it = items_.find(item);
  if (it == items_.end()) return;
  const Shown shown = it->second;
  INode* n = shown.node;
  QString error;
  try {
    // The inner catch records a failed write. The outer catches report a failed refresh only when
    // the write itself succeeded, so the first error is the one shown.
    try {
      switch (shown.kind) {
        case ItemKind::IPAddress: {
          uint32_t v = 0;
          if (!CPropTreeItemIPAddress::Parse(item->text(kValueColumn), &v))
            VEXA_GC_THROW(
                InvalidArgumentException,
                "Node '" + n->GetName() + "': '" + item->text(kValueColumn).toStdString() + "' is not an IPv4 address");
          n->AsInteger()->SetValue(v);
          break;
        }
        case ItemKind::Edit:
          // The node parses the trimmed text itself. Text it rejects throws and is reported.
          n->FromString(item->text(kValueColumn).trimmed().toStdString());
          break;
        case ItemKind::Combo: {
          auto* combo = qobject_cast<QComboBox*>(tree_->itemWidget(item, kValueColumn));
          // An empty selection (index -1) writes nothing.
          if (combo && combo->currentIndex() >= 0) n->AsEnumeration()->SetIntValue(combo->currentData().toLongLong());
          break;
        }
        case ItemKind::Command:
          n->AsCommand()->Execute();
          break;
        // Category and Static items return without a refresh or signal.
        default:
          return;
      }
    } catch (const GenericException& e) {
      error = QString::fromStdString(e.GetDescription());
    }
    // Whether or not the write succeeded, the item shows what the camera holds.
    if (n->GetAccessMode() != WO) RefreshItem(item, shown);
  } catch (const GenericException& e) {
    if (error.isEmpty()) error = QString::fromStdString(e.GetDescription());
  } catch (const std::exception& e) {
    if (error.isEmpty()) error = QString::fromUtf8(e.what());
  }
  // A failed write or refresh skips RefreshAll and featureChanged.
  if (!error.isEmpty()) {
    ReportError(error);
    return;
  }
  // Features computed from the one just written (a payload size, a maximum) follow it.
  RefreshAll();
  // This is emitted only after a write, refresh and RefreshAll that raised nothing uncaught.
  emit featureChanged(QString::fromStdString(n->GetName()));
}

// Cached values are invalidated first, so each readable node is read again through the port.
void CFeatureExplorerCtrl::refresh() {
  if (map_) map_->InvalidateNodes();
  RefreshAll();
}

// Only RO and RW features are re-read. A GenICam exception on one item does not stop the rest.
void CFeatureExplorerCtrl::RefreshAll() {
  for (const auto& [item, shown] : items_) {
    try {
      const EAccessMode mode = shown.node->GetAccessMode();
      if (mode == RO || mode == RW) RefreshItem(item, shown);
    } catch (const GenericException&) {
      // A feature that cannot be read now keeps its last text.
    }
  }
}

}  // namespace vexa::featureexplorer
