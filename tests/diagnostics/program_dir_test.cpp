// Where the program keeps its files: the choice between VELMORA_HOME, a build's own folder and
// the XDG folders, and the check that keeps the log and crash dumps out of folders that other
// users can write into.
#include "diagnostics/program_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using velmora::FolderInputs;
using velmora::ProgramFolders;

// One row of the resolution table: a label for the failure trace, the inputs handed to
// resolveProgramFolders, and the configuration and state folders it must return.
struct FolderCase
{
  const char *what;
  // Each row braces FolderInputs in field order, so reordering that struct's fields silently
  // changes what every row below means.
  FolderInputs inputs;
  ProgramFolders expected;
};

TEST(ProgramFolders, ResolutionTable)
{
  // Worked example: with VELMORA_HOME empty, not run in place and XDG unset, home "/home/jo" gives
  // "/home/jo/.config/velmora" and "/home/jo/.local/state/velmora". Trailing slashes, as in
  // "/srv/velmora//" or "/home/jo/", are dropped before joining. Home "/" yields
  // "/.config/velmora" rather than a doubled slash.
  const FolderCase cases[] = {
      {"VELMORA_HOME wins over a build's folder and the XDG variables",
       {"/srv/velmora//", "/x/config", "/x/state", "/home/jo", "/opt/build/app", true, "", ""},
       {"/srv/velmora", "/srv/velmora"}},
      {"VELMORA_HOME wins for an installed program",
       {"/srv/velmora", "", "", "/home/jo", "/usr/bin", false, "", ""},
       {"/srv/velmora", "/srv/velmora"}},
      {"a build run in place keeps both beside itself, whatever XDG says",
       {"", "/x/config", "/x/state", "/home/jo", "/opt/build/app", true, "", ""},
       {"/opt/build/app", "/opt/build/app"}},
      {"installed, XDG unset: the XDG defaults under the home folder",
       {"", "", "", "/home/jo", "/usr/bin", false, "", ""},
       {"/home/jo/.config/velmora", "/home/jo/.local/state/velmora"}},
      {"installed, XDG set: the variables' folders",
       {"", "/x/config/", "/x/state", "/home/jo", "/usr/bin", false, "", ""},
       {"/x/config/velmora", "/x/state/velmora"}},
      {"installed, only XDG_STATE_HOME set",
       {"", "", "/x/state", "/home/jo/", "/usr/bin", false, "", ""},
       {"/home/jo/.config/velmora", "/x/state/velmora"}},
      {"installed, relative XDG values are ignored",
       {"", "config", "./state", "/home/jo", "/usr/bin", false, "", ""},
       {"/home/jo/.config/velmora", "/home/jo/.local/state/velmora"}},
      {"installed, the root folder as home",
       {"", "", "", "/", "/usr/bin", false, "", ""},
       {"/.config/velmora", "/.local/state/velmora"}},
  };
  for (const FolderCase &c : cases)
  {
    // Attaches the row's label to every failure in this iteration, so a failing expectation names
    // its case.
    SCOPED_TRACE(c.what);
    ProgramFolders got = velmora::resolveProgramFolders(c.inputs);
    EXPECT_EQ(got.configuration, c.expected.configuration);
    EXPECT_EQ(got.state, c.expected.state);
  }
}

// A systemd unit's folders ($STATE_DIRECTORY, $LOGS_DIRECTORY) come after VELMORA_HOME and
// before everything else.
TEST(ProgramFolders, UnitFolders)
{
  // The inputs are built field by field below instead of as a literal, so the XDG fields are never
  // set and only VELMORA_HOME, the unit folders and runsInPlace vary.
  struct Case
  {
    const char *what;
    std::string velmoraHome, unitState, unitLogs;
    bool runsInPlace;
    ProgramFolders expected;
  } cases[] = {
      {"state and logs",
       "",
       "/var/lib/velmora/",
       "/var/log/velmora",
       true,
       {"/var/lib/velmora", "/var/log/velmora"}},
      {"state only: the log beside the configuration",
       "",
       "/var/lib/velmora",
       "",
       false,
       {"/var/lib/velmora", "/var/lib/velmora"}},
      {"VELMORA_HOME wins",
       "/srv/v",
       "/var/lib/velmora",
       "/var/log/velmora",
       false,
       {"/srv/v", "/srv/v"}},
      {"a relative folder is ignored",
       "",
       "velmora",
       "/var/log/velmora",
       false,
       {"/home/jo/.config/velmora", "/home/jo/.local/state/velmora"}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    FolderInputs inputs;
    inputs.velmoraHome = c.velmoraHome;
    // Home and executable folder are the same for every row. The last row shows that when the
    // state folder is relative and so rejected, an absolute logs folder alone is not used and the
    // XDG defaults under this home apply.
    inputs.home = "/home/jo";
    inputs.executableDirectory = "/usr/bin";
    inputs.runsInPlace = c.runsInPlace;
    inputs.unitState = c.unitState;
    inputs.unitLogs = c.unitLogs;
    ProgramFolders got = velmora::resolveProgramFolders(inputs);
    EXPECT_EQ(got.configuration, c.expected.configuration);
    EXPECT_EQ(got.state, c.expected.state);
  }
}

// The environment's part of the choice, with the process's own variables.
class FolderEnvironment : public ::testing::Test
{
protected:
  // Records each variable, or its absence as nullopt, before the test changes it. TearDown
  // restores by index into kNames, so saved_ must be filled in kNames order.
  void SetUp() override
  {
    for (const char *name : kNames)
    {
      const char *value = getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  // An unset variable is removed again rather than set to an empty string, so later tests see the
  // same environment as before.
  void TearDown() override
  {
    for (size_t i = 0; i < saved_.size(); i++)
      if (saved_[i])
        setenv(kNames[i], saved_[i]->c_str(), 1);
      else
        unsetenv(kNames[i]);
  }
  // Only these four variables are restored; a test that changes any other variable leaks it into
  // later tests.
  static constexpr const char *kNames[] = {"VELMORA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                                           "HOME"};
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(FolderEnvironment, InputsComeFromTheEnvironmentAndTheExecutable)
{
  setenv("VELMORA_HOME", "/tmp/velmora-home///", 1);
  setenv("XDG_CONFIG_HOME", "/x/config", 1);
  unsetenv("XDG_STATE_HOME");
  setenv("HOME", "/home/jo", 1);
  // The raw values are copied as they are: the trailing slashes of VELMORA_HOME stay here and are
  // trimmed only by the resolving functions, as configurationHome's result shows.
  FolderInputs inputs = velmora::currentFolderInputs();
  EXPECT_EQ(inputs.velmoraHome, "/tmp/velmora-home///");
  EXPECT_EQ(inputs.xdgConfigHome, "/x/config");
  EXPECT_EQ(inputs.xdgStateHome, "");
  EXPECT_EQ(inputs.home, "/home/jo");
  EXPECT_EQ(fs::path(inputs.executableDirectory), fs::canonical("/proc/self/exe").parent_path());
  EXPECT_EQ(velmora::configurationHome(), "/tmp/velmora-home");
  EXPECT_EQ(velmora::stateFile("x.log"), "/tmp/velmora-home/x.log");
  EXPECT_EQ(velmora::xdgConfigHome(), "/x/config");

  // A test program is no installation: nothing lies in ../share/velmora beside it.
  EXPECT_EQ(velmora::installedDataDirectory(), "");
  // A relative XDG_CONFIG_HOME is ignored, and xdgConfigHome falls back to HOME followed by
  // ".config".
  setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(velmora::xdgConfigHome(), "/home/jo/.config");
}

class PrivateFolder : public ::testing::Test
{
protected:
  void SetUp() override
  {
    dir_ = fs::temp_directory_path() /
           ("velmora-private-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A known mode of 0755, so the later check that an existing folder keeps its mode does not
    // depend on how the temporary folder was created.
    chmod(dir_.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Returns the permission bits including setuid, setgid and sticky, masked with 07777, or 0 when
  // stat fails.
  static mode_t modeOf(const fs::path &path)
  {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }
  fs::path dir_;
};

TEST_F(PrivateFolder, MissingFoldersAreMadeForThisUserAlone)
{
  fs::path folder = dir_ / "state" / "velmora";
  std::string error;
  // Both the missing parent and the leaf must come out as 0700, not only the last folder.
  ASSERT_TRUE(velmora::preparePrivateFolder(folder.string(), &error)) << error;
  EXPECT_EQ(modeOf(dir_ / "state"), 0700u);
  EXPECT_EQ(modeOf(folder), 0700u);
  // An existing folder keeps its mode.
  EXPECT_TRUE(velmora::preparePrivateFolder(dir_.string() + "/", &error)) << error;
  EXPECT_EQ(modeOf(dir_), 0755u);
}

TEST_F(PrivateFolder, FoldersOthersCanWriteIntoAreRefused)
{
  struct Case
  {
    const char *what;
    mode_t mode;
    gid_t group; // (gid_t)-1: unchanged
    const char *reason;
  };
  // Group 1 ("daemon") is never a user's private group.
  const Case cases[] = {
      {"writable by everyone", 0777, gid_t(-1), "every user may write into it"},
      {"sticky but writable by everyone", 01777, gid_t(-1), "every user may write into it"},
      {"writable by a shared group", 0775, 1, "its group may write into it"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    fs::path folder = dir_ / "shared";
    fs::create_directories(folder);
    // Giving the folder another group fails without the right privilege or membership. Such a row
    // is skipped rather than failed, after removing the folder so the next row starts fresh.
    if (c.group != gid_t(-1) && chown(folder.c_str(), uid_t(-1), c.group) != 0)
    {
      fs::remove_all(folder);
      continue; // only root or a member may give the folder that group
    }
    chmod(folder.c_str(), c.mode);
    std::string error;
    // Even with the sticky bit, as in 01777, the folder is refused, and the error must contain the
    // row's reason phrase.
    EXPECT_FALSE(velmora::preparePrivateFolder(folder.string(), &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // Removed each round so that the next row's create_directories makes the folder anew with
    // default owner and mode.
    fs::remove_all(folder);
  }
}

TEST_F(PrivateFolder, OtherUsersFoldersFilesAndRelativePathsAreRefused)
{
  std::string error;
  std::ofstream(dir_ / "file") << "x";
  // A regular file and a path below a file are refused as well; only the relative path's message
  // is checked.
  EXPECT_FALSE(velmora::preparePrivateFolder((dir_ / "file").string(), &error));
  EXPECT_FALSE(velmora::preparePrivateFolder((dir_ / "file" / "below").string(), &error));
  EXPECT_FALSE(velmora::preparePrivateFolder("relative/velmora", &error));
  EXPECT_NE(error.find("not an absolute path"), std::string::npos) << error;
  // Giving a folder to user and group 65534 needs root, so the other-owner check runs only as
  // root.
  if (geteuid() == 0)
  {
    fs::path theirs = dir_ / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(velmora::preparePrivateFolder(theirs.string(), &error));
    EXPECT_NE(error.find("belongs to another user"), std::string::npos) << error;
  }
}

} // namespace
