/*
 * Builds the configuration window as Qt widgets and passes itself to FormLogic as the view the
 * logic reads and writes. The constructor makes one widget per entry of kControls, places it by
 * twips converted with the form's dpi, chains tab order in table order, then calls LoadSettings
 * once every control exists. Buttons send their ControlId to FormLogic::Click, and closing the
 * window calls CloseRequested. The view accessors find a widget by id and cast it; an id with no
 * widget, or a widget of another kind, reads as empty, zero, -1 or false and writes nothing.
 */
#include "configtool/main_form.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFile>
#include <QFontDatabase>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <cstdio>

#include "configtool/form_texts.h"
#include "configtool/group_frame.h"
#include "configtool/ip_address_input.h"
#include "configtool/twips.h"

namespace brenvik {
namespace {

// Registered only when the file exists; ApplyLook asks for the family "Tahoma" either way, so
// without these files Qt's font matching picks the face.
constexpr const char* kTahomaFiles[] = {"/usr/share/wine/fonts/tahoma.ttf",
                                        "/usr/share/wine/fonts/tahomabd.ttf"};

// An edit that selects its whole text whenever it gets the focus other than
// by a click (a click places the caret, as users expect).
constexpr int kEditInnerMargin = 2;  // QLineEdit's own horizontal margin, in pixels

class SelectAllEdit final : public QLineEdit {
 public:
  using QLineEdit::QLineEdit;

 protected:
  void focusInEvent(QFocusEvent* event) override {
    QLineEdit::focusInEvent(event);
    // Tab, shortcut and programmatic focus select the whole text; focus that returns after a popup
    // closes leaves the caret where it was.
    if (event->reason() != Qt::MouseFocusReason && event->reason() != Qt::PopupFocusReason) selectAll();
  }
};

// The explicit length means the view need not end in a NUL, and embedded NULs are kept.
QString ToQt(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string FromQt(const QString& text) { return text.toStdString(); }

// MessageIcon::None, and any value outside the enum, gives NoIcon.
QMessageBox::Icon ToQtIcon(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::Information: return QMessageBox::Information;
    case MessageIcon::Warning: return QMessageBox::Warning;
    case MessageIcon::None: break;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

// The static flag keeps a second MainForm from adding the same font files again.
void RegisterTahoma() {
  static bool done = false;
  if (done) return;
  done = true;
  for (const char* path : kTahomaFiles)
    if (QFile::exists(QString::fromLatin1(path))) QFontDatabase::addApplicationFont(QString::fromLatin1(path));
}

// 96 is used when there is no primary screen.
double PrimaryScreenDpi() {
  QScreen* screen = QGuiApplication::primaryScreen();
  return screen != nullptr ? screen->logicalDotsPerInchX() : 96.0;
}

// A dpi of zero or less means the primary screen's logical dpi; logic_ exists from here on, but
// LoadSettings waits until all controls are built.
MainForm::MainForm(ToolEnvironment environment, double dpi)
    : dpi_(dpi > 0 ? dpi : PrimaryScreenDpi()),
      logic_(std::make_unique<FormLogic>(*this, std::move(environment))) {
  RegisterTahoma();
  setObjectName(QStringLiteral("MainForm"));
  setWindowTitle(ToQt(kFormCaption));
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Button);

  // Only tab-stop kinds join the chain: with stops A, B, C in table order, Tab goes A to B to C.
  QWidget* previous_stop = nullptr;
  for (const ControlSpec& spec : kControls) {
    QWidget* widget = CreateControl(spec);
    controls_[spec.id] = widget;
    if (IsTabStop(spec.kind)) {
      if (previous_stop != nullptr) setTabOrder(previous_stop, widget);
      previous_stop = widget;
    }
  }
  // Group boxes frame other controls: keep them underneath so that clicks
  // reach what they frame.
  for (const ControlSpec& spec : kControls)
    if (spec.kind == ControlKind::GroupBox) controls_[spec.id]->lower();

  FitOuterSize();
  // A disabled widget cannot take focus, so the port edit is focused only when enabled.
  if (QWidget* port = Control(ControlId::RecvPortEdit); port->isEnabled()) port->setFocus();
  logic_->LoadSettings();
}

MainForm::~MainForm() = default;

// A twip is 1/1440 inch, so the 570-twip port edit spans 38 pixels at 96 dpi.
int MainForm::Pixels(int twips) const { return TwipsToPixels(twips, dpi_); }

// Returns nullptr for an id that has no widget; the qobject_cast calls below then yield nullptr
// too, which gives every accessor its fallback.
QWidget* MainForm::Control(ControlId id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

QWidget* MainForm::CreateControl(const ControlSpec& spec) {
  QWidget* widget = nullptr;
  const QString text = ToQt(spec.text);
  switch (spec.kind) {
    case ControlKind::Edit: {
      auto* edit = new SelectAllEdit(text, this);
      // Qt keeps two pixels inside the frame on either side; cancelling them
      // lets a five-digit port fit the 570-twip edit, as on the original form.
      edit->setTextMargins(-kEditInnerMargin, 0, -kEditInnerMargin, 0);
      if (spec.id == ControlId::RecvHostEdit) edit->setPlaceholderText(ToQt(texts::kRecvHostHint));
      if (spec.id == ControlId::RelayTextEdit) edit->setPlaceholderText(ToQt(texts::kRelayTextHint));
      widget = edit;
      break;
    }
    case ControlKind::IpAddressInput: {
      auto* input = new IpAddressInput(this);
      input->SetText(spec.text);
      // Shown owned by the form as a warning; a typed 300 reads "300 is not a valid entry. The
      // value must lie between 0 and 255."
      input->SetOutOfRangeHandler([this](int typed) {
        ShowMessage({texts::kMessageTitle, std::to_string(typed) + std::string(texts::kOctetOutOfRange),
                     MessageIcon::Warning, true});
      });
      widget = input;
      break;
    }
    case ControlKind::ListBox: {
      auto* list = new QListWidget(this);
      list->setSelectionMode(QAbstractItemView::SingleSelection);
      list->setSortingEnabled(false);
      list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      widget = list;
      break;
    }
    case ControlKind::PushButton: {
      auto* button = new QPushButton(text, this);
      button->setAutoDefault(false);  // Enter does nothing on this form
      const ControlId id = spec.id;
      // The id is captured by value, so each button reports its own control; Click's false for a
      // control without a handler is ignored.
      connect(button, &QPushButton::clicked, this, [this, id] { logic_->Click(id); });
      widget = button;
      break;
    }
    case ControlKind::GroupBox: widget = new GroupFrame(text, this); break;
    case ControlKind::CheckBox: {
      auto* check = new QCheckBox(text, this);
      check->setChecked(spec.checked);
      widget = check;
      break;
    }
    case ControlKind::Label: {
      auto* label = new QLabel(text, this);
      label->setAlignment((spec.align == TextAlign::Right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop);
      widget = label;
      break;
    }
  }
  widget->setObjectName(ToQt(spec.name));
  widget->setProperty("controlId", static_cast<int>(spec.id));
  widget->setGeometry(Pixels(spec.x), Pixels(spec.y), Pixels(spec.width), Pixels(spec.height));
  // Labels, group boxes and other non-stops get NoFocus, so neither Tab nor a click gives them the
  // focus.
  if (!IsTabStop(spec.kind)) widget->setFocusPolicy(Qt::NoFocus);
  ApplyLook(widget, spec);
  return widget;
}

// The font size comes from the spec in pixels, not from twips, so it is not scaled by dpi_.
void MainForm::ApplyLook(QWidget* widget, const ControlSpec& spec) {
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(spec.font_pixels);
  font.setWeight(spec.bold ? QFont::Bold : QFont::Normal);
  widget->setFont(font);
  switch (spec.colours) {
    // Returns before autofill: these widgets keep Qt's own background handling.
    case ControlColours::Default: return;
    case ControlColours::Window:
      widget->setBackgroundRole(QPalette::Base);
      widget->setForegroundRole(QPalette::Text);
      break;
    case ControlColours::Face:
      widget->setBackgroundRole(QPalette::Button);
      widget->setForegroundRole(QPalette::WindowText);
      break;
    case ControlColours::Title: {
      widget->setBackgroundRole(QPalette::Button);
      widget->setForegroundRole(QPalette::WindowText);
      QPalette palette = widget->palette();
      // Only the text colour is fixed here; the background still follows the Button role.
      palette.setColor(QPalette::WindowText, QColor::fromRgb(kTitleTextRgb));
      widget->setPalette(palette);
      break;
    }
  }
  // Roles, not fixed colours: a changed system palette repaints them.
  widget->setAutoFillBackground(true);
}

// The outer window (decorations included) gets the form's size, centred on
// the screen; without decorations that is the client size.
void MainForm::FitOuterSize() {
  // Before the window is mapped, frame and geometry are the same size, so the client gets the
  // whole outer size; the later call corrects it. Centring example: on a 1920-pixel screen at x 0,
  // a 600-pixel form goes to x 660.
  const QSize outer(Pixels(kFormWidthTwips), Pixels(kFormHeightTwips));
  const QSize decorations = frameGeometry().size() - geometry().size();
  resize(outer - decorations);
  if (QScreen* s = screen()) {
    const QRect area = s->geometry();
    move(area.x() + (area.width() - outer.width()) / 2, area.y() + (area.height() - outer.height()) / 2);
  }
}

void MainForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first show refits, so showing the window again keeps where the user moved it.
  if (fitted_) return;
  fitted_ = true;
  FitOuterSize();
  // The window manager may report its frame only after mapping.
  QTimer::singleShot(0, this, [this] { FitOuterSize(); });
}

void MainForm::closeEvent(QCloseEvent* event) {
  // The close is always accepted; CloseForm's close() also comes through here, so CloseRequested
  // runs after Save and Cancel as well.
  logic_->CloseRequested();
  event->accept();
}

void MainForm::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape: event->accept(); return;  // the form has no default or cancel button
    default: QWidget::keyPressEvent(event);
  }
}

// A check box or push button answers through QAbstractButton; list boxes and unknown ids give "".
std::string MainForm::Text(ControlId id) const {
  QWidget* w = Control(id);
  if (auto* edit = qobject_cast<QLineEdit*>(w)) return FromQt(edit->text());
  if (auto* label = qobject_cast<QLabel*>(w)) return FromQt(label->text());
  if (auto* input = dynamic_cast<IpAddressInput*>(w)) return input->Text();
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return FromQt(button->text());
  if (auto* group = qobject_cast<QGroupBox*>(w)) return FromQt(group->title());
  return {};
}

// There is no branch for group boxes or lists, so SetText leaves them unchanged.
void MainForm::SetText(ControlId id, std::string_view text) {
  QWidget* w = Control(id);
  if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    edit->setText(ToQt(text));
  } else if (auto* label = qobject_cast<QLabel*>(w)) {
    label->setText(ToQt(text));
  } else if (auto* input = dynamic_cast<IpAddressInput*>(w)) {
    input->SetText(text);
  } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    button->setText(ToQt(text));
  }
}

int MainForm::ListCount(ControlId list) const {
  auto* w = qobject_cast<QListWidget*>(Control(list));
  return w != nullptr ? w->count() : 0;
}

std::string MainForm::ListEntry(ControlId list, int index) const {
  auto* w = qobject_cast<QListWidget*>(Control(list));
  QListWidgetItem* item = w != nullptr ? w->item(index) : nullptr;
  return item != nullptr ? FromQt(item->text()) : std::string();
}

// The list is single-selection, so at most one item is selected; -1 when none is or the id is no
// list.
int MainForm::ListSelection(ControlId list) const {
  auto* w = qobject_cast<QListWidget*>(Control(list));
  if (w == nullptr) return -1;
  const auto selected = w->selectedItems();
  return selected.isEmpty() ? -1 : w->row(selected.front());
}

void MainForm::AppendListEntry(ControlId list, std::string_view text) {
  if (auto* w = qobject_cast<QListWidget*>(Control(list))) w->addItem(ToQt(text));
}

void MainForm::RemoveListEntry(ControlId list, int index) {
  auto* w = qobject_cast<QListWidget*>(Control(list));
  if (w == nullptr) return;
  // takeItem returns nullptr for an index out of range, and deleting nullptr does nothing.
  delete w->takeItem(index);
  // The list would select the next entry, and a second "remove" would
  // delete what nobody chose.
  w->setCurrentItem(nullptr);
  w->clearSelection();
}

bool MainForm::Checked(ControlId check) const {
  auto* w = qobject_cast<QCheckBox*>(Control(check));
  return w != nullptr && w->isChecked();
}

void MainForm::SetChecked(ControlId check, bool checked) {
  if (auto* w = qobject_cast<QCheckBox*>(Control(check))) w->setChecked(checked);
}

void MainForm::SetEnabled(ControlId id, bool enabled) {
  if (QWidget* w = Control(id)) w->setEnabled(enabled);
}

void MainForm::ShowMessage(const MessageBoxSpec& message) {
  QString text = ToQt(message.text);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));  // a line break on screen
  QMessageBox box(ToQtIcon(message.icon), ToQt(message.title), text, QMessageBox::Ok,
                  message.owned_by_form ? this : nullptr);
  if (!message.owned_by_form) box.setWindowModality(Qt::ApplicationModal);
  // The hook sees the fully built box before it is logged and shown.
  if (message_hook_) message_hook_(box);
  // Also for an administrator who started the tool from a terminal, and
  // for a look back at what was said.
  std::fprintf(stderr, "%s: %s\n", box.windowTitle().toLocal8Bit().constData(), text.toLocal8Bit().constData());
  std::fflush(stderr);
  // Blocks until the user presses Ok; the single button gives nothing back to decide on.
  box.exec();
}

// Goes through closeEvent, which tells FormLogic before the window closes.
void MainForm::CloseForm() { close(); }

}  // namespace brenvik
