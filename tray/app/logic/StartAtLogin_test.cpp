#include "app/logic/StartAtLogin.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

namespace kiv::tray {
namespace {

// The entry's keys, read the way a desktop reads them: one group, key=value lines.
QMap<QString, QString> readEntry(const QString& path, QString* group = nullptr) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QMap<QString, QString> keys;
  for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)) {
    if (line.startsWith(u'[')) {
      if (group) *group = line;
      continue;
    }
    const qsizetype eq = line.indexOf(u'=');
    if (eq > 0) keys.insert(line.left(eq), line.mid(eq + 1));
  }
  return keys;
}

class StartAtLoginTest : public ::testing::Test {
 protected:
  QString autostart() const { return dir_.filePath("config/autostart"); }

  QTemporaryDir dir_;
  const QString exe_ = QStringLiteral("/opt/kiv/bin/KivTray");
};

TEST_F(StartAtLoginTest, EnableWritesAValidEntryAndDisableRemovesIt) {
  StartAtLogin login(autostart(), exe_);
  EXPECT_FALSE(login.isEnabled());  // off until asked for
  QSignalSpy changed(&login, &StartAtLogin::changed);

  ASSERT_TRUE(login.setEnabled(true)) << login.error().toStdString();
  EXPECT_TRUE(login.isEnabled());
  EXPECT_EQ(login.entryPath(), autostart() + "/org.kiv.KivTray.desktop");
  QString group;
  const auto keys = readEntry(login.entryPath(), &group);
  EXPECT_EQ(group, "[Desktop Entry]");
  EXPECT_EQ(keys.value("Type"), "Application");
  EXPECT_EQ(keys.value("Name"), "Kiv");
  EXPECT_EQ(keys.value("Exec"), exe_);
  EXPECT_EQ(keys.value("Icon"), "org.kiv.KivTray");
  // Written through a temporary file that was renamed: nothing else is left beside it.
  EXPECT_EQ(QDir(autostart()).entryList(QDir::Files | QDir::Hidden),
            QStringList{"org.kiv.KivTray.desktop"});
  ASSERT_TRUE(login.setEnabled(true));  // again: the same entry
  EXPECT_EQ(readEntry(login.entryPath()), keys);

  ASSERT_TRUE(login.setEnabled(false));
  EXPECT_FALSE(login.isEnabled());
  EXPECT_FALSE(QFile::exists(login.entryPath()));
  EXPECT_TRUE(login.setEnabled(false));  // already gone
  EXPECT_TRUE(login.error().isEmpty());
  EXPECT_GE(changed.count(), 3);
}

// The file is the preference: what is on disk when the tray starts, and after the user deleted
// it by hand.
TEST_F(StartAtLoginTest, StateIsReadFromDisk) {
  ASSERT_TRUE(StartAtLogin(autostart(), exe_).setEnabled(true));
  StartAtLogin login(autostart(), exe_);
  EXPECT_TRUE(login.isEnabled());

  QSignalSpy changed(&login, &StartAtLogin::changed);
  ASSERT_TRUE(QFile::remove(login.entryPath()));
  login.refresh();
  EXPECT_FALSE(login.isEnabled());
  EXPECT_EQ(changed.count(), 1);
  login.refresh();
  EXPECT_EQ(changed.count(), 1);  // nothing changed since
}

TEST_F(StartAtLoginTest, AnUnwritableDirectoryReportsAnError) {
  // The autostart directory's place is taken by a file: nothing can be written there, as root
  // neither.
  ASSERT_TRUE(QDir().mkpath(dir_.filePath("config")));
  QFile blocker(autostart());
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();

  StartAtLogin login(autostart(), exe_);
  EXPECT_FALSE(login.setEnabled(true));
  EXPECT_FALSE(login.isEnabled());
  EXPECT_TRUE(login.error().contains(autostart())) << login.error().toStdString();

  ASSERT_TRUE(blocker.remove());
  EXPECT_TRUE(login.setEnabled(true));
  EXPECT_TRUE(login.error().isEmpty());  // the next change that works clears it
}

TEST(StartAtLoginEntry, ExecQuotesWhatTheLauncherWouldSplitOrExpand) {
  struct Case {
    QString executable;
    QString exec;
  };
  const Case cases[] = {
      {"/usr/bin/KivTray", "/usr/bin/KivTray"},
      {"/home/ann/My Apps/KivTray", R"("/home/ann/My Apps/KivTray")"},
      {"/home/ann/100%/KivTray", "/home/ann/100%%/KivTray"},
      {R"(/home/a"b$c/KivTray)", R"("/home/a\\"b\\$c/KivTray")"},
      {R"(/home/a\b/KivTray)", R"("/home/a\\\\b/KivTray")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable.toStdString());
    const QString text = QString::fromUtf8(StartAtLogin::entryText(c.executable));
    EXPECT_TRUE(text.contains("\nExec=" + c.exec + "\n")) << text.toStdString();
  }
}

TEST(StartAtLoginEntry, DefaultDirectoryFollowsXdgConfigHome) {
  const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", "/tmp/cfg");
  EXPECT_EQ(StartAtLogin::defaultDirectory(), "/tmp/cfg/autostart");
  qputenv("XDG_CONFIG_HOME", "relative/cfg");  // not absolute: ignored, as desktops do
  EXPECT_EQ(StartAtLogin::defaultDirectory(), QDir::homePath() + "/.config/autostart");
  qunsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(StartAtLogin::defaultDirectory(), QDir::homePath() + "/.config/autostart");
  if (!saved.isNull()) qputenv("XDG_CONFIG_HOME", saved);
}

}  // namespace
}  // namespace kiv::tray
