#pragma once
// A throw-away home for tests that read probe files: a temporary directory
// with its own HOME, XDG_CONFIG_HOME and serial lock directory. The previous
// environment comes back, and the directory goes, when the object dies.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace korlink::test {

class TEnvVar {
public:
  TEnvVar(std::string name, const std::optional<std::string>& value) : FName(std::move(name))
  {
    if (const char* old = std::getenv(FName.c_str()))
      FOld = old;
    Set(value);
  }
  ~TEnvVar() { Set(FOld); }
  TEnvVar(const TEnvVar&) = delete;
  TEnvVar& operator=(const TEnvVar&) = delete;

  void Set(const std::optional<std::string>& value)
  {
    if (value)
      ::setenv(FName.c_str(), value->c_str(), 1);
    else
      ::unsetenv(FName.c_str());
  }

private:
  std::string FName;
  std::optional<std::string> FOld;
};

class TProbeHome {
public:
  TProbeHome()
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "korlink-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    FRoot = pattern;
    std::filesystem::create_directories(FRoot / "home");
    std::filesystem::create_directories(FRoot / "xdg");
    std::filesystem::create_directories(FRoot / "lock");
    FHome.Set((FRoot / "home").string());
    FXdg.Set((FRoot / "xdg").string());
    FLock.Set((FRoot / "lock").string());
  }
  ~TProbeHome()
  {
    std::error_code ec;
    // Undo permission changes a test made, so that everything can be removed.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(FRoot, ec))
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(FRoot, ec);
  }
  TProbeHome(const TProbeHome&) = delete;
  TProbeHome& operator=(const TProbeHome&) = delete;

  const std::filesystem::path& Root() const { return FRoot; }
  std::string Home() const { return (FRoot / "home").string(); }
  std::string Xdg() const { return (FRoot / "xdg").string(); }
  // The first search directory while XDG_CONFIG_HOME is ours.
  std::string XdgDir() const { return Xdg() + "/korvane"; }
  // The second search directory, below HOME.
  std::string HomeDir() const { return Home() + "/.korvane/config"; }

  // Writes `bytes` to `path`, creating its directories.
  static std::string Write(const std::filesystem::path& path, const std::string& bytes)
  {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
      throw std::runtime_error("cannot write " + path.string());
    return path.string();
  }

  void SetXdg(const std::optional<std::string>& value) { FXdg.Set(value); }
  void SetHome(const std::optional<std::string>& value) { FHome.Set(value); }

private:
  std::filesystem::path FRoot;
  TEnvVar FHome{"HOME", std::nullopt};
  TEnvVar FXdg{"XDG_CONFIG_HOME", std::nullopt};
  TEnvVar FLock{"KORLINK_LOCK_DIR", std::nullopt};
};

} // namespace korlink::test
