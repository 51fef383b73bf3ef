/*
 * Creates the Linux and macOS XML reports from JSON records and checks them either as exact text
 * or, parsed again with pugixml, element by element. Both report functions take the available
 * updates and a context that holds today's date; the macOS one also takes the installed updates
 * for its history. Exact text is compared where the form itself counts, as for the fixed values,
 * short empty elements and escaping. An update's identity is a digest taken from its record, so
 * the tests compute it with get_update_identity and look for the same value in the report.
 */
#include "inventory/update_report.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

namespace tavo::inventory {
namespace {

// None of the records has this date, so where it turns up in a report it came from the context.
const ReportContext kToday{.today = "2026-12-16"};

// Callers keep the returned document in a variable, because pugixml nodes are only handles into it
// and must not outlive it. Malformed text fails the test but does not end it: ASSERT_TRUE cannot
// be used in a function that returns a value.
pugi::xml_document parsed(const std::string& text) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(text.c_str())) << text;
  return doc;
}

// Lists the direct children in document order and keeps repeats, so one comparison checks order
// and completeness together.
std::vector<std::string> child_names(pugi::xml_node node) {
  std::vector<std::string> out;
  for (pugi::xml_node c : node.children()) out.push_back(c.name());
  return out;
}

TEST(UpdateReportTest, IdentityIsTheDigestOfThePackageVersionElseOfThePackageId) {
  // MD5("abc") = 900150983cd24fb0d6963f7d28e17f72
  struct Case {
    // The first record has both keys, the second only package_id. Both give the digest of abc, so
    // "other" is passed over while a package_version is there.
    json record;
    std::string identity;
  } cases[] = {
      {{{"package_version", "abc"}, {"package_id", "other"}},
       "id_900150983cd24fb0d6963f7d28e17f72"},
      {{{"package_id", "abc"}}, "id_900150983cd24fb0d6963f7d28e17f72"},
  };
  for (const auto& c : cases) EXPECT_EQ(get_update_identity(c.record), c.identity);
}

TEST(UpdateReportTest, AFailedLinuxSearchIsTheWholeFixedReportWithAFailedResult) {
  // Compared byte for byte, so these details count: no XML declaration, no line breaks, a blank
  // before the slash of an empty element, and the order of the elements. The adjacent raw literals
  // join into one line. Runtime, versions and parameters come from neither argument; the report
  // writes them as fixed text.
  const std::string expected =
      R"(<quorbit runtime_seconds="9" runtime="0d 00:00:09"><system-info>)"
      R"(<quorbit-version>Quorbit Version UNIX</quorbit-version><windows><version>UNIX</version>)"
      R"(<service-pack>No Service Pack installed!</service-pack><ubr>9999</ubr>)"
      R"(<windows-update-agent><major-version>8</major-version><minor-version>0</minor-version>)"
      R"(</windows-update-agent><domain>UNIX</domain><username>root</username>)"
      R"(<computername>UNIX</computername></windows>)"
      R"(<processor-architecture>x86</processor-architecture><WOW64>true</WOW64></system-info>)"
      R"(<wsus /><parameters>/search /third_party_progress _zPAz_ /extended_error )"
      R"(/UseUpdateService MicrosoftUpdate /query_history /maxruntime 60 /xmlout )"
      R"(quorbit_1678719202.xml /logfile quorbit_1678719202.log</parameters>)"
      R"(<IsElevated>true</IsElevated><updates count="0" /><updatehistory count="0" />)"
      R"(<result><search_result>Failed</search_result><return_code>1</return_code>)"
      R"(<return_text>Package manager tool not found or not executable</return_text>)"
      R"(<reboot_required>false</reboot_required></result></quorbit>)";
  // nullopt means that no search could be made. Today's date is passed but does not show, as there
  // is no update to carry it.
  EXPECT_EQ(create_linux_quorbitxml(std::nullopt, kToday), expected);
  // An empty list is a search that found nothing.
  auto doc = parsed(create_linux_quorbitxml(json::array(), kToday));
  // get returns a C string, so EXPECT_STREQ is needed; EXPECT_EQ would compare two pointers.
  EXPECT_STREQ(doc.select_node("/quorbit/result/search_result").node().text().get(), "Succeeded");
  EXPECT_STREQ(doc.select_node("/quorbit/result/return_text").node().text().get(), "");
}

TEST(UpdateReportTest, ALinuxUpgradeHoldsItsMappingThenTheFixedElementsInOrder) {
  // The first record has the fields that apt-cache show adds, the second only those of a listing,
  // which shows what the report writes when they are absent.
  json upgrades = json::array(
      {{{"package", "tzdata"},
        {"version", "2024b"},
        {"package_version", "tzdata=2024b"},
        {"Installed-Size", "3311"},
        {"Priority", "required"},
        {"Homepage", "https://www.iana.org/time-zones"}},
       {{{"package", "kernel"}, {"version", "4.18"}, {"package_version", "kernel-4.18"}}}});
  auto doc = parsed(create_linux_quorbitxml(upgrades, kToday));
  pugi::xml_node updates = doc.child("quorbit").child("updates");
  EXPECT_STREQ(updates.attribute("count").value(), "2");
  pugi::xml_node first = updates.first_child();
  // The list is complete: keys of the record such as package and Priority supply values but do not
  // become elements themselves.
  EXPECT_EQ(child_names(first), (std::vector<std::string>{"title",
                                                          "description",
                                                          "max_download_size",
                                                          "msrc_severity",
                                                          "support_url",
                                                          "download_priority",
                                                          "eula_accepted",
                                                          "identity",
                                                          "is_beta",
                                                          "is_downloaded",
                                                          "is_hidden",
                                                          "is_installed",
                                                          "is_mandatory",
                                                          "is_present",
                                                          "is_uninstallable",
                                                          "kb_article_ids",
                                                          "last_deployment_change_time",
                                                          "min_download_size",
                                                          "recommended_cpu_speed",
                                                          "recommended_hard_disk_space",
                                                          "recommended_memory",
                                                          "update_type",
                                                          "categories",
                                                          "cves",
                                                          "SupersededUpdateIDs",
                                                          "SecurityBulletinIDs",
                                                          "download_result_code",
                                                          "download_hresult",
                                                          "download_hresult_text",
                                                          "installation_result_code",
                                                          "installation_hresult",
                                                          "installation_hresult_text",
                                                          "reboot_required"}));
  // Here the digest is that of tzdata=2024b, with id_ in front.
  const std::string identity = get_update_identity(upgrades[0]);
  // Title and description are package and version joined by a blank, max_download_size is
  // Installed-Size and support_url is Homepage. Priority "required" becomes Important. The second
  // update has none of these extra fields: its severity is Moderate, and its size and address stay
  // empty.
  struct Case {
    pugi::xml_node update;
    const char* element;
    std::string text;
  } cases[] = {
      {first, "title", "tzdata 2024b"},
      {first, "description", "tzdata 2024b"},
      {first, "max_download_size", "3311"},
      {first, "msrc_severity", "Important"},
      {first, "support_url", "https://www.iana.org/time-zones"},
      {first, "identity", identity},
      {first, "last_deployment_change_time", "2026-12-16"},
      {first, "reboot_required", "false"},
      {first.next_sibling(), "msrc_severity", "Moderate"},
      {first.next_sibling(), "support_url", ""},
      {first.next_sibling(), "max_download_size", ""},
  };
  // pugixml gives an empty string for a missing element as well as for an empty one; for the first
  // update the list of names above tells them apart.
  for (const auto& c : cases) {
    EXPECT_EQ(c.update.child(c.element).text().get(), c.text) << c.element;
  }
  // The article id is the last six characters of the identity; for the digest of abc it would be
  // e17f72. An identity is id_ plus 32 hexadecimal digits, so the subtraction cannot go below
  // zero.
  EXPECT_EQ(first.child("kb_article_ids").child("kb_article_id").text().get(),
            identity.substr(identity.size() - 6));
  // The product is the second category. Its ancestors are nested inside it as parent and category,
  // so two steps up from Linux lead to Microsoft.
  pugi::xml_node product = first.child("categories").first_child().next_sibling();
  EXPECT_STREQ(product.child("name").text().get(), "Linux");
  EXPECT_STREQ(product.child("parent")
                   .child("category")
                   .child("parent")
                   .child("category")
                   .child("name")
                   .text()
                   .get(),
               "Microsoft");
}

TEST(UpdateReportTest, MacosReportMapsAvailableAndInstalledUpdates) {
  // The second update has no size_in_kB, and the report is still made.
  json available = json::array({{{"label", "Safari-17"},
                                 {"title", "Safari"},
                                 {"package_id", "Safari-17"},
                                 {"size_in_kB", "150000"},
                                 {"recommended", true}},
                                {{"label", "CLT-15"},
                                 {"title", "Command Line Tools"},
                                 {"package_id", "CLT-15"},
                                 {"recommended", false}}});
  // The undated record comes first and is found first again below, so the history keeps the order
  // it is given and does not sort by date.
  json installed = json::array({{{"display_name", "XProtect"},
                                 {"version", "117"},
                                 {"date", nullptr},
                                 {"package_version", "XProtect=117"}},
                                {{"display_name", "macOS 14.2"},
                                 {"version", "14.2"},
                                 {"date", "2023-12-12T21:40:05+01:00"},
                                 {"package_version", "macOS 14.2=14.2"}}});
  auto doc = parsed(create_macos_quorbitxml(available, installed, kToday));
  pugi::xml_node safari = doc.child("quorbit").child("updates").first_child();
  pugi::xml_node clt = safari.next_sibling();
  EXPECT_STREQ(safari.child("description").text().get(), "Safari");
  EXPECT_STREQ(safari.child("max_download_size").text().get(), "150000");
  // On macOS the severity follows recommended: true gives Important and false an empty element,
  // not the Moderate of a Linux package without a priority.
  EXPECT_STREQ(safari.child("msrc_severity").text().get(), "Important");
  EXPECT_STREQ(clt.child("msrc_severity").text().get(), "");
  EXPECT_STREQ(clt.child("categories").last_child().child("name").text().get(), "MacOS");

  pugi::xml_node history = doc.child("quorbit").child("updatehistory");
  EXPECT_STREQ(history.attribute("count").value(), "2");
  pugi::xml_node undated = history.first_child();
  // A null date stays an empty Date: today's date is not filled in.
  EXPECT_EQ(child_names(undated).at(1), "Date");
  EXPECT_STREQ(undated.child("Date").text().get(), "");
  // A known date is passed on as it is, with its offset, and not converted to UTC.
  EXPECT_STREQ(undated.next_sibling().child("Date").text().get(), "2023-12-12T21:40:05+01:00");
  EXPECT_STREQ(undated.child("ClientApplicationID").text().get(), "MacOS");
  // Installed updates use the same digest rule as available ones; with no package_id in the
  // record, it is taken from XProtect=117.
  EXPECT_EQ(undated.child("UpdateId").text().get(), get_update_identity(installed[0]));
  EXPECT_EQ(child_names(undated).back(), "categories");
  EXPECT_STREQ(doc.select_node("/quorbit/result/search_result").node().text().get(), "Succeeded");
}

TEST(UpdateReportTest, TextIsEscapedAndEmptyElementsAreShort) {
  json available = json::array(
      {{{"title", "Fix <b> & \"quotes\""}, {"package_id", "x"}, {"recommended", false}}});
  std::string text = create_macos_quorbitxml(available, json::array(), kToday);
  // In element text the signs <, > and & are escaped, while double quotes stay as they are; XML
  // needs them escaped only inside attribute values delimited by them.
  EXPECT_NE(text.find("<title>Fix &lt;b&gt; &amp; \"quotes\"</title>"), std::string::npos);
  // recommended is false, so the severity is empty and written in the short form.
  EXPECT_NE(text.find("<msrc_severity />"), std::string::npos);
  // With position 0, rfind can match only at the very start, so this checks that the report does
  // not begin with an XML declaration.
  EXPECT_EQ(text.rfind("<?xml", 0), std::string::npos);
  auto doc = parsed(text);
  // Reading the title back gives the original text, which shows that it was escaped once and not
  // twice.
  EXPECT_STREQ(doc.select_node("//update/title").node().text().get(), "Fix <b> & \"quotes\"");
}

}  // namespace
}  // namespace tavo::inventory
