// The configuration panel in its scroll area, on a window too small for it:
// the mouse wheel scrolls the panel over a drop-down list or number box that
// does not have the keyboard focus (it changes and marks nothing), the first
// invalid input is scrolled into sight when it gets the focus, a newly
// selected device's panel is shown from its top, and Tab goes through the
// window from top to bottom, each stop showing its focus.
#include <gtest/gtest.h>

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/tool/sample_config_record.h"
#include "tests/tool/ui/main_form_rig.h"
#include "tool/ui/config_form.h"
#include "tool/ui/config_panel.h"
#include "transports/usb/usb_device.h"

namespace {

using testsupport::MainFormRig;
using testsupport::MakeEnumeratedUsbDevice;
using tool::TConfigPanel;

// One notch of the wheel over the middle of w: down (the content moves up)
// or up.
void WheelNotch(QWidget* w, bool down) {
  const QPointF pos(w->width() / 2.0, w->height() / 2.0);
  QWheelEvent e(pos, w->mapToGlobal(pos), QPoint(), QPoint(0, down ? -120 : 120), Qt::NoButton, Qt::NoModifier,
                Qt::NoScrollPhase, false);
  QApplication::sendEvent(w, &e);
}

// What a wheel could change: the drop-down lists, number boxes and sliders
// (not the scroll bars) below root.
std::vector<QWidget*> WheelControls(QWidget* root) {
  std::vector<QWidget*> out;
  for (QWidget* w : root->findChildren<QWidget*>())
    if (qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w) ||
        (qobject_cast<QAbstractSlider*>(w) && !qobject_cast<QScrollBar*>(w)))
      out.push_back(w);
  return out;
}

// A control's value as text.
std::string ValueOf(const QWidget* w) {
  if (const auto* c = qobject_cast<const QComboBox*>(w)) return std::to_string(c->currentIndex());
  if (const auto* s = qobject_cast<const QAbstractSpinBox*>(w)) return s->text().toStdString();
  if (const auto* s = qobject_cast<const QAbstractSlider*>(w)) return std::to_string(s->value());
  return "";
}

class PanelScroll : public ::testing::Test {
 protected:
  // An ESP device with every group of the panel (the reference-error
  // selector too) on a window of the given height; the firmware box holds
  // two files and is enabled.
  TMainForm& showEspDevice(int height) {
    rig.create("FileCount=2\nFile_0=/srv/a.bin\nFile_1=/srv/b.bin\n", {"trelvor", "-referror"});
    cf = std::make_unique<TConfigFormCF>(nullptr, rig.prompt, rig.runner);
    esp = std::make_unique<TConfigFormESP>(nullptr, rig.prompt, rig.runner);
    rig.form->SetConfigForms(cf.get(), esp.get());
    rig.engine->devices = {MakeEnumeratedUsbDevice("EE01", "/dev/ttyACM0", true)};
    auto& st = rig.engine->state;
    st.FFirmwareVersion = 114;
    st.HardFeature = 0x28;
    st.updated = true;
    rig.engine->flash = testsupport::SampleConfigRecord(true);
    TMainForm& f = *rig.form;
    f.resize(700, height);
    f.show();
    f.LosGehts();
    f.cbUpdateFirmware->click();
    f.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&f));
    QApplication::processEvents();
    EXPECT_GT(bar()->maximum(), 0) << "the panel must scroll";
    return f;
  }
  QScrollBar* bar() const { return rig.form->ScrollArea->verticalScrollBar(); }
  // w lies wholly inside the scroll area's visible part.
  bool InSight(QWidget* w) const {
    QWidget* port = rig.form->ScrollArea->viewport();
    return port->rect().contains(QRect(w->mapTo(port, QPoint(0, 0)), w->size()));
  }

  MainFormRig rig;
  std::unique_ptr<TConfigFormCF> cf;
  std::unique_ptr<TConfigFormESP> esp;
};

TEST_F(PanelScroll, TheWheelScrollsPastControlsWithoutFocus) {
  TMainForm& f = showEspDevice(560);
  f.StartBtn->setFocus();  // the focus is elsewhere
  std::vector<QWidget*> controls = WheelControls(&f);
  for (QWidget* dialog : std::initializer_list<QWidget*>{cf.get(), esp.get(), rig.ipInput.get(), rig.selectIp.get(),
                                                         rig.hardFeature.get(), rig.about.get()})
    for (QWidget* w : WheelControls(dialog)) controls.push_back(w);
  for (const char* name : {"comboPPIInterval", "cbHard", "FileNameComboBox", "PortNameComboBox"})
    ASSERT_TRUE(std::any_of(controls.begin(), controls.end(),
                            [name](QWidget* w) { return w->objectName() == QLatin1String(name); }))
        << name;
  const int reads = rig.engine->count("GetDeviceFirmwareVersionAndFlash");
  for (QWidget* w : controls) {
    SCOPED_TRACE(w->objectName().toStdString() + " in " + w->window()->objectName().toStdString());
    if (!w->isEnabled()) {
      ADD_FAILURE() << "disabled";
      continue;
    }
    // A wheel never takes the focus for itself either.
    EXPECT_NE(w->focusPolicy(), Qt::WheelFocus);
    EXPECT_FALSE(w->hasFocus());
    const bool scrolled = f.ScrollArea->isAncestorOf(w);
    if (scrolled) f.ScrollArea->ensureWidgetVisible(w);
    for (bool down : {true, false}) {
      const std::string before = ValueOf(w);
      const int position = bar()->value();
      // Towards the end the bar has room to go.
      const bool room = down ? position < bar()->maximum() : position > bar()->minimum();
      WheelNotch(w, down);
      EXPECT_EQ(ValueOf(w), before);
      if (scrolled && room) {
        EXPECT_NE(bar()->value(), position) << (down ? "down" : "up");
      }
    }
  }
  // Nothing was marked, nothing selected again.
  std::string error;
  TQX_FlashVariables rec = rig.engine->flash;
  f.ConfigPanel->GetConfig(error, rec);
  EXPECT_EQ(error, "");
  EXPECT_EQ(rec.ChangedFlags, 0);
  EXPECT_FALSE(TConfigPanel::IsRed(f.ConfigPanel->LabelPPIInterval));
  EXPECT_FALSE(TConfigPanel::IsRed(f.ConfigPanel->LabelHardSpecial));
  EXPECT_FALSE(f.cbUpdateConfiguration->isChecked());
  EXPECT_EQ(esp->CheckChanged(), 0);
  EXPECT_EQ(cf->CheckChanged(), 0);
  EXPECT_EQ(rig.engine->count("GetDeviceFirmwareVersionAndFlash"), reads);
  EXPECT_EQ(rig.selected(), "USB: USB: EE01");
}

// With the focus the wheel changes the value, as a user expects, and the
// change is marked.
TEST_F(PanelScroll, TheFocusedControlTakesTheWheel) {
  TMainForm& f = showEspDevice(560);
  TConfigPanel& p = *f.ConfigPanel;
  const struct {
    QComboBox* combo;
    QLabel* mark;
  } rows[] = {{p.comboPPIInterval, p.LabelPPIInterval}, {p.cbHard, p.LabelHardSpecial}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.combo->objectName().toStdString());
    f.ScrollArea->ensureWidgetVisible(row.combo);
    row.combo->setCurrentIndex(1);
    row.combo->setFocus();
    ASSERT_TRUE(row.combo->hasFocus());
    const int position = bar()->value();
    WheelNotch(row.combo, true);
    EXPECT_EQ(row.combo->currentIndex(), 2);
    EXPECT_TRUE(TConfigPanel::IsRed(row.mark));
    EXPECT_EQ(bar()->value(), position);
  }
  std::string error;
  TQX_FlashVariables rec = rig.engine->flash;
  p.GetConfig(error, rec);
  EXPECT_EQ(rec.GetPPIintervalIndex(), 2u);
  // The dialog's list likewise.
  esp->show();
  esp->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(esp.get()));
  esp->comboPPIInterval->setCurrentIndex(1);
  esp->comboPPIInterval->setFocus();
  WheelNotch(esp->comboPPIInterval, true);
  EXPECT_EQ(esp->comboPPIInterval->currentIndex(), 2);
  EXPECT_TRUE(esp->IsChanged(esp->LabelPPIInterval));
}

// The first invalid input gets the focus and is scrolled into sight, whether
// it lies below or above the part shown.
TEST_F(PanelScroll, TheFirstInvalidInputIsScrolledIntoSight) {
  TMainForm& f = showEspDevice(560);
  TConfigPanel& p = *f.ConfigPanel;
  const struct {
    QLineEdit* edit;
    bool fromTheTop;
    const char* error;
  } rows[] = {{p.PPIoffsetEdit, true, "Invalid input PPI offset: x"},
              {p.HostNameEdit, false, "Missing input ZEB2 host name"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.edit->objectName().toStdString());
    p.DisplayConfig(rig.engine->flash);
    row.edit->setText(row.edit == p.PPIoffsetEdit ? QStringLiteral("x") : QString());
    TConfigPanel::SetRed(row.edit, true);
    f.StartBtn->setFocus();
    bar()->setValue(row.fromTheTop ? bar()->minimum() : bar()->maximum());
    QApplication::processEvents();
    ASSERT_FALSE(InSight(row.edit));
    f.cbUpdateConfiguration->setChecked(true);
    rig.prompt.errors.clear();
    f.StartBtn->click();
    ASSERT_EQ(rig.prompt.errors.size(), 1u);
    EXPECT_EQ(rig.prompt.errors[0], row.error);
    EXPECT_TRUE(row.edit->hasFocus());
    EXPECT_TRUE(InSight(row.edit));
  }
}

// Two devices in the list: an ESP device with every group of the panel and a
// ColdFire device at firmware 18, whose read button and warning stand at the
// panel's top. The engine reads each as what it is.
class DeviceSwitch : public PanelScroll {
 protected:
  void listBoth() {
    rig.engine->devices = {MakeEnumeratedUsbDevice("EE01", "/dev/ttyACM0", true),
                           MakeEnumeratedUsbDevice("CF18", "/dev/ttyACM1")};
    rig.engine->onRead = [this] {
      const bool esp = rig.engine->base && rig.engine->base->PeerType() == ptESP;
      auto& st = rig.engine->state;
      st.FFirmwareVersion = esp ? 114 : 18;
      st.HardFeature = esp ? 0x28 : 0x03;
      st.updated = esp;
      rig.engine->flash = testsupport::SampleConfigRecord(esp);
    };
  }
  void select(const std::string& entry) {
    TMainForm& f = *rig.form;
    const int index = f.PortNameComboBox->findText(QString::fromStdString(entry));
    ASSERT_GE(index, 0) << entry;
    f.PortNameComboBox->setCurrentIndex(index);
    f.PortNameComboBoxChange();
    QApplication::processEvents();
    ASSERT_EQ(rig.selected(), entry);
  }
};

// The panel of the device selected before may have been scrolled down; the
// device selected now is shown from the top of its panel.
TEST_F(DeviceSwitch, ANewlySelectedDeviceIsShownFromThePanelsTop) {
  TMainForm& f = showEspDevice(720);  // 1024x768 less the window's frame
  listBoth();
  f.EnumerateBtn->click();
  const struct {
    const char* from;
    const char* to;
    std::vector<QWidget*> top;  // what must be in sight afterwards
  } rows[] = {{"USB: USB: EE01", "USB: USB: CF18", {f.ReadConfigBtn, f.LabelWarningRead}},
              {"USB: USB: CF18", "USB: USB: EE01", {f.cbUpdateConfiguration, f.ConfigPanel->HostNameEdit}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.from) + " -> " + row.to);
    select(row.from);
    ASSERT_GT(bar()->maximum(), 0) << "the panel must scroll";
    bar()->setValue(bar()->maximum());
    QApplication::processEvents();
    select(row.to);
    ASSERT_GT(bar()->maximum(), 0) << "the panel must scroll";
    EXPECT_EQ(bar()->value(), bar()->minimum());
    for (QWidget* w : row.top) {
      EXPECT_TRUE(w->isVisible()) << w->objectName().toStdString();
      EXPECT_TRUE(InSight(w)) << w->objectName().toStdString();
    }
  }
}

// How many pixels of picture have the colour rgb.
int PixelsOfColour(const QImage& picture, QRgb rgb) {
  const QImage image = picture.convertToFormat(QImage::Format_RGB32);
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) == rgb) ++n;
  return n;
}

// Where w stands in the window as if the scroll area showed its whole panel:
// the panel's controls by their place in the panel below the area's top, the
// controls below the area lower by the part of the panel out of sight.
QPoint LaidOutAt(const TMainForm& f, const QWidget* w) {
  const QWidget* content = f.ScrollArea->widget();
  const QPoint area = f.ScrollArea->mapTo(&f, QPoint(0, 0));
  if (content->isAncestorOf(w)) return area + w->mapTo(content, QPoint(0, 0));
  const QPoint at = w->mapTo(&f, QPoint(0, 0));
  if (at.y() < area.y()) return at;
  return at + QPoint(0, content->height() - f.ScrollArea->viewport()->height());
}

// Tab from the device list round the window: every stop is a control that
// shows its focus (none is the scroll area itself) and in sight, each row's
// controls come left to right, and the rows top to bottom until the order
// comes back to the device list.
TEST_F(DeviceSwitch, TabGoesThroughTheWindowFromTopToBottom) {
  TMainForm& f = showEspDevice(720);
  listBoth();
  f.EnumerateBtn->click();
  for (const char* entry : {"USB: USB: EE01", "USB: USB: CF18"}) {
    SCOPED_TRACE(entry);
    select(entry);
    f.PortNameComboBox->setFocus();
    ASSERT_TRUE(f.PortNameComboBox->hasFocus());
    std::vector<QWidget*> stops = {f.PortNameComboBox};
    std::string order, unseen;
    for (int i = 0; i < 100; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* w = QApplication::focusWidget();
      ASSERT_NE(w, nullptr);
      if (w == f.PortNameComboBox) break;
      stops.push_back(w);
      order += " " + w->objectName().toStdString();
      const bool seen = f.ScrollArea->widget()->isAncestorOf(w) ? InSight(w) : w->isVisible();
      if (!seen || w == f.ScrollArea || w == f.ScrollArea->viewport()) unseen += " " + w->objectName().toStdString();
    }
    ASSERT_EQ(QApplication::focusWidget(), f.PortNameComboBox) << "no way back:" << order;
    SCOPED_TRACE("order:" + order);
    EXPECT_EQ(unseen, "") << "stops without a focus in sight";
    for (size_t i = 1; i < stops.size(); ++i) {
      QWidget* w = stops[i];
      SCOPED_TRACE(w->objectName().toStdString());
      const QPoint before = LaidOutAt(f, stops[i - 1]), now = LaidOutAt(f, w);
      const int middleBefore = before.y() + stops[i - 1]->height() / 2, middle = now.y() + w->height() / 2;
      // Controls of one row share their middle; the next row lies lower.
      if (std::abs(middle - middleBefore) <= 4)
        EXPECT_GT(now.x(), before.x()) << "after " << stops[i - 1]->objectName().toStdString();
      else
        EXPECT_GT(middle, middleBefore) << "after " << stops[i - 1]->objectName().toStdString();
    }
  }
}

// Tab from the device list round the window, on a window of the full design
// height and on one of a 1024x768 screen, with the message list empty and
// holding messages: every stop is a control that can take the focus, shown
// and enabled with a size (no container, no scroll area), its picture with
// the focus differs from its picture without, and the one without is the
// picture it had before it ever had the focus. Since a mark drawn the wrong
// way round (without the focus, not with it) passes both, the message list,
// which draws its own, must show the highlight colour with the focus and
// none before it had it.
TEST_F(DeviceSwitch, EveryTabStopShowsItsFocus) {
  const struct {
    const char* entry;
    int height;
    int messages;
  } rows[] = {{"USB: USB: CF18", 940, 0}, {"USB: USB: CF18", 940, 3}, {"USB: USB: CF18", 720, 0},
              {"USB: USB: CF18", 720, 3}, {"USB: USB: EE01", 720, 3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.entry) + " height " + std::to_string(row.height) + ", " +
                 std::to_string(row.messages) + " messages");
    rig.destroy();
    TMainForm& f = showEspDevice(row.height);
    listBoth();
    f.EnumerateBtn->click();
    select(row.entry);
    f.ListBox->clear();
    for (int i = 0; i < row.messages; ++i) f.AddMessage("Message " + std::to_string(i), mtInfo);
    QApplication::processEvents();
    f.PortNameComboBox->setFocus();
    ASSERT_TRUE(f.PortNameComboBox->hasFocus());
    std::map<QWidget*, QImage> neverFocused, focused, unfocused;
    for (QWidget* c : f.findChildren<QWidget*>())
      if (c->isVisible() && (c->focusPolicy() & Qt::TabFocus) && !c->hasFocus())
        neverFocused[c] = c->grab().toImage();
    std::string order, faults;
    QWidget* w = f.PortNameComboBox;
    for (int i = 0; i < 100; ++i) {
      QTest::keyClick(w, Qt::Key_Tab);
      QApplication::processEvents();
      unfocused[w] = w->grab().toImage();
      w = QApplication::focusWidget();
      ASSERT_NE(w, nullptr);
      focused[w] = w->grab().toImage();
      if (w == f.PortNameComboBox) break;
      const std::string name = w->objectName().isEmpty() ? w->metaObject()->className() : w->objectName().toStdString();
      order += " " + name;
      const bool container = w == f.ScrollArea || w == f.ScrollArea->viewport() || qobject_cast<QGroupBox*>(w) ||
                             QByteArray(w->metaObject()->className()) == "QWidget";
      if (!w->isVisible() || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus) || w->size().isEmpty() ||
          container)
        faults += " " + name;
    }
    ASSERT_EQ(QApplication::focusWidget(), f.PortNameComboBox) << "no way back:" << order;
    SCOPED_TRACE("order:" + order);
    EXPECT_EQ(faults, "") << "stops that are no shown control";
    std::string unseen, marked;
    for (const auto& [stop, picture] : focused) {
      const std::string name = stop->objectName().isEmpty() ? std::string(stop->metaObject()->className())
                                                            : stop->objectName().toStdString();
      if (unfocused.count(stop) && picture == unfocused[stop]) unseen += " " + name;
      if (neverFocused.count(stop) && unfocused.count(stop) && neverFocused[stop] != unfocused[stop])
        marked += " " + name;
    }
    EXPECT_EQ(unseen, "") << "stops that draw nothing of their focus";
    EXPECT_EQ(marked, "") << "stops that look different after the focus left them";
    const QRgb mark = f.ListBox->palette().color(QPalette::Active, QPalette::Highlight).rgb();
    ASSERT_TRUE(focused.count(f.ListBox) && neverFocused.count(f.ListBox)) << "the list is no stop";
    EXPECT_GT(PixelsOfColour(focused[f.ListBox], mark), 0);
    EXPECT_EQ(PixelsOfColour(neverFocused[f.ListBox], mark), 0);
  }
}

}  // namespace
