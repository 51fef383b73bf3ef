/*
 * Feeds fixture and inline texts of the macOS update tools to the parsers and checks the JSON
 * records they return, so no tool is run. Three sources are covered: the list of available
 * updates, the softwareupdate history and the installation receipts. The last two then go together
 * into merge_installed_updates, which drops receipts the history already has and orders the rest
 * by time. History dates are local times without a zone, so tests whose result depends on it set
 * TZ through ScopedTz first, and their expected offsets hold only under that zone.
 */
#include "inventory/macos_updates.h"

#include <gtest/gtest.h>

#include "inventory/fixtures.h"
#include "support/test_util.h"

namespace tavo::inventory {
namespace {

using testing::ScopedTz;

std::string update_fixture(const std::string& name) {
  return test_support::read_file(test_support::fixtures_dir() / "updates" / name);
}

TEST(MacUpdateListsTest, AvailableUpdatesOfTwoSystemVersions) {
  struct Expected {
    std::string label, title, version;
    // Compared as JSON text: the digits stay a string, and the number 2730125 would not equal
    // "2730125".
    json size;
    bool recommended, reboot;
  };
  struct Case {
    const char* fixture;
    std::vector<Expected> updates;
  } cases[] = {
      {"softwareupdate-l.macos10.15.txt",
       {{"macOS Catalina 10.15.7 Supplemental Update-",
         "macOS Catalina 10.15.7 Supplemental Update", "", "2730125", true, true},
        {"Safari14.0.3CatalinaAuto-14.0.3", "Safari", "14.0.3", "67410", true, false}}},
      {"softwareupdate-l.macos14.txt",
       {{"macOS Sonoma 14.2.1-23C71", "macOS Sonoma 14.2.1", "14.2.1", "1012542", true, true},
        {"Command Line Tools for Xcode-15.1", "Command Line Tools for Xcode", "15.1", "735264",
         false, false},
        {"BridgeOSUpdateCustomer", "BridgeOSUpdateCustomer", "21.16.2064.0.0", "492874", false,
         false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    json list = parse_softwareupdate_list(update_fixture(c.fixture));
    // An entry without its title line has nothing to install it by.
    ASSERT_EQ(list.size(), c.updates.size());
    // The assertion above leaves the test on a size mismatch, so i is a valid index into c.updates
    // too.
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& e = c.updates[i];
      EXPECT_EQ(list[i]["label"], e.label);
      // package_id is the same text as the label, even for the Catalina entry whose label ends in
      // a hyphen and whose version is empty.
      EXPECT_EQ(list[i]["package_id"], e.label);
      EXPECT_EQ(list[i]["title"], e.title);
      EXPECT_EQ(list[i]["version"], e.version);
      EXPECT_EQ(list[i]["size_in_kB"], e.size);
      EXPECT_EQ(list[i]["recommended"], e.recommended);
      EXPECT_EQ(list[i]["reboot_required"], e.reboot);
    }
  }
}

TEST(MacUpdateListsTest, HistoryDatesInEachRegionalLayout) {
  // In a POSIX TZ string the sign is reversed: CET-1 lies one hour east of UTC. Summer time runs
  // from the last Sunday of March to the last Sunday of October, hence +01:00 for the December
  // rows and +02:00 for 3 and 13 April 2024.
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    const char* text;
    std::optional<std::string> iso;
  } cases[] = {
      {"12.12.2023, 21:40:05", "2023-12-12T21:40:05+01:00"},
      // Slashes are read month first; a month over 12 falls through to day first.
      {"04/03/2024, 10:00:00", "2024-04-03T10:00:00+02:00"},
      {"13/04/2024, 10:00:00", "2024-04-13T10:00:00+02:00"},
      {"2023-12-14, 08:00:00", "2023-12-14T08:00:00+01:00"},
      {"yesterday at noon", std::nullopt},
      {"31.02.2024, 10:00:00", std::nullopt},
  };
  // Free text and an impossible day such as 31 February give nullopt, not an exception or a date
  // moved into March.
  for (const auto& c : cases) EXPECT_EQ(parse_date(c.text), c.iso) << c.text;
}

TEST(MacUpdateListsTest, HistoryColumnsFollowTheHeading) {
  // With UTC as the local zone, the clock times of the fixtures come back unchanged with +00:00,
  // whatever zone the test machine has.
  ScopedTz tz("UTC0");
  json h = parse_softwareupdate_history(update_fixture("softwareupdate-history.macos10.15.txt"));
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0]["display_name"], "macOS Catalina 10.15.7 Supplemental Update");
  // A row without a version gives an empty string, while one without a usable date gives null, as
  // de[3] shows below.
  EXPECT_EQ(h[0]["version"], "");
  EXPECT_EQ(h[0]["date"], "2020-11-10T09:14:55+00:00");
  EXPECT_EQ(h[1]["package_version"], "Safari=14.0.2");
  EXPECT_EQ(h[1]["source"], "softwareupdate --history");
  json de = parse_softwareupdate_history(update_fixture("softwareupdate-history.macos14.de.txt"));
  ASSERT_EQ(de.size(), 4u);
  EXPECT_EQ(de[2]["date"], "2023-12-14T08:00:00+00:00");
  EXPECT_TRUE(de[3]["date"].is_null());
  // Text that cannot be read as a history gives an empty array, not an error, even when it has a
  // heading, a rule line and a row.
  EXPECT_TRUE(parse_softwareupdate_history("Name Datum\n----\nx 1 2\n").empty());
  EXPECT_TRUE(parse_softwareupdate_history("only one line\n").empty());
}

TEST(MacUpdateListsTest, ReceiptsOfUpdateProcessesOnly) {
  json r = parse_install_history(update_fixture("InstallHistory.plist"));
  ASSERT_EQ(r.size(), 4u);  // not the App Store app, not the blank name
  // Receipt dates keep their UTC offset, so this test needs no ScopedTz; only merging compares
  // them by local day.
  EXPECT_EQ(r[0]["date"], "2023-12-12T20:40:05+00:00");
  EXPECT_EQ(r[2]["source"], "XProtectUpdateService");
  EXPECT_EQ(r[3]["display_name"], "Gatekeeper Compatibility Data");
  EXPECT_EQ(r[3]["version"], "181");
  EXPECT_TRUE(r[3]["date"].is_null());
  EXPECT_TRUE(parse_install_history("not a property list").empty());
}

TEST(MacUpdateListsTest, ReceiptTextsEndAtANulByte) {
  using namespace std::string_literals;
  // The s suffix makes the joined literals a std::string of their full length; a plain char
  // pointer would end at the first NUL and cut the XML there. The character after each \0 matters
  // too: a blank or a b cannot continue an octal escape, whereas \017 would be one single
  // character.
  const std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array><dict>"
      "<key>processName</key><string>softwareupdated</string>"
      "<key>displayName</key><string>Safari\0 17</string>"
      "<key>displayVersion</key><string>17.1\0beta</string>"
      "</dict></array></plist>"s;
  json r = parse_install_history(plist);
  ASSERT_EQ(r.size(), 1u);
  // Each string is cut on its own, not the document: displayVersion comes after the first NUL and
  // is still read.
  EXPECT_EQ(r[0]["display_name"], "Safari");
  EXPECT_EQ(r[0]["version"], "17.1");
}

TEST(MacUpdateListsTest, MergingKeepsOneRecordPerInstallationAndOrdersByInstant) {
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  json history =
      parse_softwareupdate_history(update_fixture("softwareupdate-history.macos14.de.txt"));
  json receipts = parse_install_history(update_fixture("InstallHistory.plist"));
  // Four history entries and four receipts, less the two receipts that match, leave the six
  // records below.
  json merged = merge_installed_updates(history, receipts);
  std::vector<std::string> order;
  // The source is joined to the name because it shows which of two matching records stayed; the
  // name alone would look the same either way.
  for (const json& r : merged)
    order.push_back(r["display_name"].get<std::string>() + "/" + r["source"].get<std::string>());
  // macOS 14.2 and XProtectPayloads of the receipts are the history's own installations on
  // the same local day (the receipt's UTC time is 21:40 and 03:01 local).
  EXPECT_EQ(order, (std::vector<std::string>{
                       "macOS Sonoma 14.2/softwareupdate --history",
                       "XProtectPayloads/softwareupdate --history",
                       "XProtectPlistConfigData/XProtectUpdateService",
                       "Background Task Management Configuration/softwareupdate --history",
                       "Mystery Update/softwareupdate --history",
                       "Gatekeeper Compatibility Data/bootinstalld"}));
}

TEST(MacUpdateListsTest, TimesWithDifferentOffsetsAreOrderedAsInstants) {
  // As text "09:00+00:00" sorts before "10:00+02:00", though it is an hour later.
  json history = json::array({{{"display_name", "A"},
                               {"version", "1"},
                               {"date", "2024-03-01T10:00:00+02:00"},
                               {"source", "softwareupdate --history"}}});
  json receipts = json::array({{{"display_name", "B"},
                                {"version", "2"},
                                {"date", "2024-03-01T09:00:00+00:00"},
                                {"source", "softwareupdated"}}});
  // In UTC, A is at 08:00 and B at 09:00. Their names and versions differ, so neither record can
  // absorb the other.
  json merged = merge_installed_updates(history, receipts);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0]["display_name"], "A");
  EXPECT_EQ(merged[1]["display_name"], "B");
}

TEST(MacUpdateListsTest, SameVersionOnTheSameLocalDayIsOneInstallation) {
  // 23:30 UTC is the next day in Berlin: the history's local day decides.
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  json history = json::array({{{"display_name", "X"},
                               {"version", "7"},
                               {"date", "2024-01-11T00:10:00+01:00"},
                               {"source", "softwareupdate --history"}}});
  json same_day = json::array({{{"display_name", "X"},
                                {"version", "7"},
                                {"date", "2024-01-10T23:30:00+00:00"},
                                {"source", "softwareupdated"}}});
  // The receipt is at 00:30 local time on 11 January, twenty minutes after the history entry.
  EXPECT_EQ(merge_installed_updates(history, same_day).size(), 1u);
  json other_day = same_day;
  // Now 23:30 local time on 10 January. Only forty minutes lie between the two records, but so
  // does midnight, and both stay: the calendar day counts, not the distance.
  other_day[0]["date"] = "2024-01-10T22:30:00+00:00";
  EXPECT_EQ(merge_installed_updates(history, other_day).size(), 2u);
}

}  // namespace
}  // namespace tavo::inventory
