/*
 * Describes the local time zone in two independent steps: the C library supplies abbreviation and
 * offset for the present moment, so they follow daylight saving, and the zone name is searched for
 * separately. That search tries TZ, then the target of the /etc/localtime link, then the first
 * line of /etc/timezone, and the first usable answer wins.
 */
#include "platform/time_zone.h"

#include <ctime>
#include <filesystem>
#include <string>

#include "platform/file_stream.h"

namespace tavo::platform {

namespace {

// "…/zoneinfo/Europe/Vienna" -> "Europe/Vienna".
std::optional<std::string> zone_from_path(const std::string& path) {
  auto at = path.find("zoneinfo/");
  if (at == std::string::npos) return std::nullopt;
  // 9 is the length of "zoneinfo/". A remaining "posix/Europe/Vienna" then loses its prefix in the
  // loop below and also gives "Europe/Vienna".
  std::string name = path.substr(at + 9);
  for (const char* prefix : {"posix/", "right/"}) {
    if (name.rfind(prefix, 0) == 0) name = name.substr(std::string(prefix).size());
  }
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> iana_zone_name() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string name = tz[0] == ':' ? tz + 1 : tz;
    if (name.find("zoneinfo/") != std::string::npos) return zone_from_path(name);
    if (!name.empty() && name[0] != '/' && name.find('/') != std::string::npos) return name;
    // Other values without a slash, such as "CET-1CEST", are not taken as names, and the search
    // goes on to the system's files.
    if (name == "UTC" || name == "GMT") return name;
  }
  std::error_code ec;
  // With an error code this does not throw when the file is missing or is a regular file instead
  // of a link; /etc/timezone is tried next.
  auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    if (auto name = zone_from_path(target.string())) return name;
  }
  InputFile file("/etc/timezone");
  std::string name;
  if (file && std::getline(file, name) && !name.empty()) return name;
  return std::nullopt;
}

}  // namespace

LocalZone local_time_zone() {
  LocalZone zone;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (::localtime_r(&now, &tm)) {
    zone.abbreviation = tm.tm_zone ? tm.tm_zone : "";
    zone.utc_offset_seconds = tm.tm_gmtoff;
  }
  zone.iana_name = iana_zone_name();
  return zone;
}

}  // namespace tavo::platform
