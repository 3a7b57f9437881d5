// The configuration folder is used only when no other user can change what is read from it
// (the TLS key, the printer list with the programs it names, the settings, the job history):
// the folder, every file in it and every folder above it. Cases that give a file to another
// user need root (CI runs as root); the others run for any user.
#include "persistence/configuration_paths.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A user and group no test runs as ("nobody").
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;
// Group 1 ("daemon") is never a user's private group.
constexpr gid_t kSharedGroup = 1;

class ConfigurationFolder : public velmora::test::TempHomeTest
{
protected:
  fs::path program() const { return dir_ / "program"; }
  // A file of the folder, written by this user with mode.
  void plant(const char *name, mode_t mode)
  {
    velmora::test::writeFile(configDir() / name, "<x/>");
    chmod((configDir() / name).c_str(), mode);
  }
  static mode_t modeOf(const fs::path &path)
  {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }
};

TEST_F(ConfigurationFolder, AMissingFolderIsMadeForThisUserAloneAndAPrivateOneIsUsed)
{
  std::string error;
  ASSERT_TRUE(velmora::prepareConfigurationFolder(&error)) << error;
  EXPECT_EQ(modeOf(configDir()), 0700u);
  for (const char *name : {"Settings.xml", "PrinterList.xml", "PrinterJob.xml", "ServerKey.pem",
                           "ServerCertificate.pem"})
    plant(name, 0600);
  plant("Settings.xml", 0644); // readable by others is no harm
  EXPECT_TRUE(velmora::prepareConfigurationFolder(&error)) << error;
  // A folder above it that everyone may write into, with the sticky bit (as /tmp).
  chmod(program().c_str(), 01777);
  EXPECT_TRUE(velmora::prepareConfigurationFolder(&error)) << error;
}

TEST_F(ConfigurationFolder, WhatAnotherUserCouldChangeIsRefusedWithThePathAndTheReason)
{
  struct Case
  {
    const char *what;
    bool needsRoot;                // gives something to another user or group
    std::function<void()> prepare; // run on a fresh, private folder
    std::string path;              // what the refusal names
    const char *reason;
  };
  const std::string folder = configDir().string();
  const Case cases[] = {
      {"the folder belongs to another user", true,
       [&] { EXPECT_EQ(chown(folder.c_str(), kOtherUser, kOtherGroup), 0); }, folder,
       "it belongs to another user"},
      {"everyone may write into the folder", false, [&] { chmod(folder.c_str(), 0777); }, folder,
       "every user may write into it"},
      {"a shared group may write into the folder", true,
       [&] {
         EXPECT_EQ(chown(folder.c_str(), uid_t(-1), kSharedGroup), 0);
         chmod(folder.c_str(), 0770);
       },
       folder, "its group may write into it"},
      {"the TLS key belongs to another user", true,
       [&] {
         plant("ServerKey.pem", 0600);
         EXPECT_EQ(chown((configDir() / "ServerKey.pem").c_str(), kOtherUser, kOtherGroup), 0);
       },
       folder + "/ServerKey.pem", "it belongs to another user"},
      {"everyone may write the printer list", false, [&] { plant("PrinterList.xml", 0666); },
       folder + "/PrinterList.xml", "every user may write it"},
      {"a shared group may write the settings", true,
       [&] {
         plant("Settings.xml", 0660);
         EXPECT_EQ(chown((configDir() / "Settings.xml").c_str(), uid_t(-1), kSharedGroup), 0);
       },
       folder + "/Settings.xml", "its group may write it"},
      {"the job history leads to another user's file", true,
       [&] {
         velmora::test::writeFile(dir_ / "theirs.xml", "<x/>");
         EXPECT_EQ(chown((dir_ / "theirs.xml").c_str(), kOtherUser, kOtherGroup), 0);
         fs::create_symlink(dir_ / "theirs.xml", configDir() / "PrinterJob.xml");
       },
       folder + "/PrinterJob.xml", "it belongs to another user"},
      {"everyone may write the certificate", false, [&] { plant("ServerCertificate.pem", 0646); },
       folder + "/ServerCertificate.pem", "every user may write it"},
      {"everyone may swap the folder for another (no sticky bit above)", false,
       [&] { chmod(program().c_str(), 0777); }, program().string(), "every user may write into it"},
      {"another user owns the folder above", true,
       [&] { EXPECT_EQ(chown(program().c_str(), kOtherUser, kOtherGroup), 0); }, program().string(),
       "belongs to another user"},
  };
  int ran = 0;
  for (const Case &c : cases)
  {
    if (c.needsRoot && geteuid() != 0)
      continue; // only root may give a file to another user or group
    SCOPED_TRACE(c.what);
    fs::remove_all(program());
    fs::create_directories(program());
    chmod(program().c_str(), 0755);
    std::string error;
    ASSERT_TRUE(velmora::prepareConfigurationFolder(&error)) << error;
    c.prepare();
    error.clear();
    EXPECT_FALSE(velmora::prepareConfigurationFolder(&error));
    EXPECT_NE(error.find("\"" + c.path + "\""), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    ran++;
  }
  EXPECT_GE(ran, 4);
  chmod(program().c_str(), 0755);
}

} // namespace
