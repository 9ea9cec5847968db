#include "app/views/SymbolIcons.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QPainter>
#include <QRegularExpression>
#include <QSet>

#include "app/logic/RepoRowTexts.h"
#include "app/logic/StatusTexts.h"

namespace kiv::tray {
namespace {

// Every symbol the status item can show: the states, the transfer frames and the first picture.
QStringList statusItemSymbols() {
  QStringList symbols{initialStatusIconSymbol(), signedOutIconSymbol()};
  for (const SyncState& state : {SyncState::idle(), SyncState::syncing(), SyncState::pulling(),
                                 SyncState::notAuthenticated(), SyncState::noFolder(),
                                 SyncState::networkError(), SyncState::error("x")}) {
    for (qint64 remote : {0, 1}) symbols << statusIconSymbol(state, remote);
  }
  for (auto phase : {SyncProgress::Phase::Pulling, SyncProgress::Phase::Pushing}) {
    for (int frame : {0, 1}) symbols << syncAnimationSymbol(phase, frame);
  }
  symbols.removeDuplicates();
  return symbols;
}

// The symbol names the views spell out: `name:`, `symbol:` and `systemImage:` values (both sides
// of a choice included) and "image://symbol/NAME" sources, from the QML module's files.
QSet<QString> symbolsInViews() {
  static const QRegularExpression property(
      R"((?<![\w.])(?:name|symbol|systemImage)\s*:([^;}\n]*))");
  static const QRegularExpression literal(R"re("([a-z][a-z0-9]*(?:\.[a-z0-9]+)*)")re");
  static const QRegularExpression source(R"(image://symbol/([a-z0-9.]+))");
  QSet<QString> names;
  const QDir module(QStringLiteral(":/qt/qml/Kiv"));
  for (const QString& file : module.entryList({QStringLiteral("*.qml")})) {
    QFile qml(module.filePath(file));
    if (!qml.open(QIODevice::ReadOnly)) continue;
    const QString text = QString::fromUtf8(qml.readAll());
    for (const auto& match : property.globalMatch(text)) {
      for (const auto& value : literal.globalMatch(match.captured(1))) names << value.captured(1);
    }
    for (const auto& match : source.globalMatch(text)) names << match.captured(1);
  }
  return names;
}

// The symbols the logic hands to the views.
QSet<QString> symbolsFromLogic() {
  QSet<QString> names;
  for (const char* path : {"a.jpg", "a.mp4", "a.md", "a.pdf", "a.txt", "a.bin"}) {
    names << fileTypeSymbol(QString::fromLatin1(path));
  }
  names << transferMark(PendingChange::ChangeType::Added, FileTransferStatus::Done).symbol;
  for (const QString& symbol : statusItemSymbols()) names << symbol;
  return names;
}

bool isBlank(const QImage& image) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(image.pixel(x, y)) > 0) return false;
    }
  }
  return true;
}

// The share of the picture that stands out from a panel of colour `panel` it is drawn on.
double shareStandingOut(const QImage& icon, const QColor& panel) {
  QImage shown(icon.size(), QImage::Format_ARGB32);
  shown.fill(panel);
  QPainter(&shown).drawImage(0, 0, icon);
  const double panelLightness = panel.lightnessF();
  int standing = 0;
  for (int y = 0; y < shown.height(); ++y) {
    for (int x = 0; x < shown.width(); ++x) {
      if (qAbs(QColor(shown.pixel(x, y)).lightnessF() - panelLightness) > 0.3) ++standing;
    }
  }
  return double(standing) / (shown.width() * shown.height());
}

// With no icon theme at all, as on a bare desktop.
class NoIconTheme : public ::testing::Test {
 protected:
  void SetUp() override {
    QIcon::setThemeSearchPaths({});
    QIcon::setFallbackSearchPaths({});
    QIcon::setThemeName(QStringLiteral("kiv-test-none"));
  }
  void TearDown() override {
    QIcon::setThemeSearchPaths(searchPaths_);
    QIcon::setFallbackSearchPaths(fallbackPaths_);
    QIcon::setThemeName(themeName_);
  }

  QStringList searchPaths_ = QIcon::themeSearchPaths();
  QStringList fallbackPaths_ = QIcon::fallbackSearchPaths();
  QString themeName_ = QIcon::themeName();
};

TEST_F(NoIconTheme, EverySymbolTheViewsUseIsOurs) {
  const QSet<QString> fromViews = symbolsInViews();
  // The scan reads the views: a few it must find, so an empty scan cannot pass.
  for (const char* known : {"power", "folder", "chevron.up", "chevron.down", "plus.circle",
                            "person.crop.circle", "arrow.triangle.2.circlepath"}) {
    EXPECT_TRUE(fromViews.contains(QString::fromLatin1(known))) << known;
  }
  for (const QString& symbol : fromViews + symbolsFromLogic()) {
    SCOPED_TRACE(symbol.toStdString());
    const QPixmap ours = bundledSymbolPixmap(symbol, 32, Qt::black);
    ASSERT_FALSE(ours.isNull());
    EXPECT_FALSE(isBlank(ours.toImage()));
    // Without a theme, the views get exactly our picture.
    EXPECT_EQ(symbolPixmap(symbol, 32, Qt::black).toImage(), ours.toImage());
  }
}

TEST_F(NoIconTheme, GlyphsTakeTheTint) {
  const QImage red = bundledSymbolPixmap("folder", 24, Qt::red).toImage();
  const QImage blue = bundledSymbolPixmap("folder", 24, Qt::blue).toImage();
  EXPECT_NE(red, blue);
  // The tint paints the lines: the most opaque pixel is the tint's colour.
  QRgb strongest = 0;
  for (int y = 0; y < red.height(); ++y) {
    for (int x = 0; x < red.width(); ++x) {
      if (qAlpha(red.pixel(x, y)) > qAlpha(strongest)) strongest = red.pixel(x, y);
    }
  }
  EXPECT_EQ(QColor(strongest).name(), "#ff0000");
  EXPECT_TRUE(bundledSymbolPixmap("no.such.symbol", 24, Qt::red).isNull());
}

TEST(StatusIcons, EachStateIsItsOwnPictureLegibleOnAnyPanel) {
  QHash<QString, QImage> seen;  // picture -> symbol, compared pairwise below
  for (const QString& symbol : statusItemSymbols()) {
    SCOPED_TRACE(symbol.toStdString());
    const QIcon icon = statusIcon(symbol);
    ASSERT_FALSE(icon.isNull());
    const QImage picture = icon.pixmap(22, 22).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(picture.size(), QSize(22, 22));
    for (auto it = seen.cbegin(); it != seen.cend(); ++it) {
      EXPECT_NE(picture, it.value()) << "same picture as " << it.key().toStdString();
    }
    seen.insert(symbol, picture);
    // A light and a dark panel: a dark glyph alone vanishes on the one, a white glyph on the other.
    for (const QColor& panel : {QColor("#f5f5f5"), QColor("#2b2b2b")}) {
      EXPECT_GT(shareStandingOut(picture, panel), 0.15) << "on " << panel.name().toStdString();
    }
  }
  EXPECT_GE(seen.size(), 11);
  EXPECT_TRUE(statusIcon("no.such.symbol").isNull());
}

}  // namespace
}  // namespace kiv::tray
