/*
 * Turns lists of JSON update records into one XML document, built in memory with pugixml. Each
 * record becomes an element whose children come first from a property mapping and then from fixed
 * defaults; the mapping has to run first because `add_once` skips a name that is already there.
 * The platform entry points pick the mappings and set the platform flag, and the Linux one also
 * turns an absent list into a failed search. Both end in the same builder, which serializes the
 * tree and then adjusts how empty elements are spelled.
 */
#include "inventory/update_report.h"

#include <ctime>
#include <initializer_list>
#include <pugixml.hpp>
#include <sstream>

#include "common/encoding.h"

namespace tavo::inventory {

namespace {

// Adds `name` with `text` unless the element already has a child of that name: the mapping
// elements, which come first, stand in for the fixed ones of the same name.
void add_once(pugi::xml_node parent, const char* name, const std::string& text = "") {
  if (parent.child(name)) return;
  pugi::xml_node node = parent.append_child(name);
  if (!text.empty()) node.text().set(text.c_str());
}

// Appends without looking for an existing child, so a name that a mapping also supplies would
// appear twice. The mappings below supply none of the names added this way.
void add(pugi::xml_node parent, const char* name, const std::string& text = "") {
  pugi::xml_node node = parent.append_child(name);
  if (!text.empty()) node.text().set(text.c_str());
}

// A child element with its text; no text gives an empty element.
struct Element {
  const char* name;
  std::string text;
};

void add_each(pugi::xml_node parent, std::initializer_list<Element> elements) {
  for (const Element& e : elements) add(parent, e.name, e.text);
}

void add_each_once(pugi::xml_node parent, std::initializer_list<Element> elements) {
  for (const Element& e : elements) add_once(parent, e.name, e.text);
}

// A rule without a value still adds an empty element, and that element blocks the later default: a
// macOS history record without `date` gets an empty `Date`, not today's.
void add_mapping(pugi::xml_node parent, const PropertyMapping& mapping, const json& record) {
  for (const auto& [name, rule] : mapping) {
    add_once(parent, name.c_str(), rule(record).value_or(""));
  }
}

const char* product_name(const ReportContext& c) { return c.macos ? "MacOS" : "Linux"; }

void add_category(pugi::xml_node parent, const char* id, const char* description, const char* name,
                  const char* order, const char* type) {
  add_each(
      parent.append_child("category"),
      {{"id", id}, {"description", description}, {"name", name}, {"order", order}, {"type", type}});
}

void add_update(pugi::xml_node updates, const json& record, const PropertyMapping& mapping,
                const ReportContext& c) {
  pugi::xml_node u = updates.append_child("update");
  add_mapping(u, mapping, record);
  std::string identity = get_update_identity(record);
  add_each_once(u, {{"title", ""},
                    {"description", ""},
                    {"download_priority", "Normal"},
                    {"eula_accepted", "true"},
                    {"identity", identity},
                    {"is_beta", "false"},
                    {"is_downloaded", "false"},
                    {"is_hidden", "false"},
                    {"is_installed", "false"},
                    {"is_mandatory", "false"},
                    {"is_present", "true"},
                    {"is_uninstallable", "false"}});
  // This element has a nested child, so the test of `add_once` is written out here. The article id
  // is the last six characters of the identity: one ending in 1a2b3c gives 1a2b3c.
  if (!u.child("kb_article_ids")) {
    pugi::xml_node kb = u.append_child("kb_article_ids");
    add(kb, "kb_article_id", identity.size() > 6 ? identity.substr(identity.size() - 6) : identity);
  }
  add_each_once(u, {{"last_deployment_change_time", c.today},
                    {"max_download_size", ""},
                    {"min_download_size", "0"},
                    {"msrc_severity", ""},
                    {"recommended_cpu_speed", "0"},
                    {"recommended_hard_disk_space", "0"},
                    {"recommended_memory", "0"},
                    {"support_url", ""},
                    {"update_type", "Software"}});

  pugi::xml_node categories = u.append_child("categories");
  add_category(categories, "0fa1201d-4330-4fa8-8ae9-b877473b6441", "", "Security Updates", "-1",
               "UpdateClassification");
  add_category(categories, "", "", product_name(c), "0", "Product");
  // `add_category` returns nothing, so `last_child` picks up the category just appended; another
  // append in between would hang the parent chain on the wrong element.
  pugi::xml_node parent = categories.last_child().append_child("parent");
  add_category(parent, "6964aab4-c5b5-43bd-a17d-ffb4346a8e1d", "Windows", "Windows", "2",
               "ProductFamily");
  pugi::xml_node grand = parent.last_child().append_child("parent");
  add_category(grand, "56309036-4c77-4dd9-951a-99ee9c246a94", "Microsoft", "Microsoft", "1",
               "Company");

  add_each(u, {{"cves", ""},
               {"SupersededUpdateIDs", ""},
               {"SecurityBulletinIDs", ""},
               {"download_result_code", "NotStarted"},
               {"download_hresult", ""},
               {"download_hresult_text", ""},
               {"installation_result_code", "NotStarted"},
               {"installation_hresult", ""},
               {"installation_hresult_text", ""},
               {"reboot_required", "false"}});
}

// XML names are case-sensitive and these are spelled differently from those of an update, so a
// mapping must say `Title`, not `title`, to take the place of the default.
void add_history_entry(pugi::xml_node history, const json& record, const PropertyMapping& mapping,
                       const ReportContext& c) {
  pugi::xml_node e = history.append_child("updatehistoryentry");
  add_mapping(e, mapping, record);
  add_each_once(e, {{"ClientApplicationID", product_name(c)},
                    {"Date", c.today},
                    {"Description", ""},
                    {"HResult", "0x0"},
                    {"ResultCode", "Succeeded"},
                    {"ServerSelection", "Others"},
                    {"ServiceID", ""},
                    {"SupportUrl", ""},
                    {"Title", ""},
                    {"UninstallationNotes", ""},
                    {"UpdateId", get_update_identity(record)},
                    {"RevisionNumber", ""}});
  pugi::xml_node categories = e.append_child("categories");
  add_category(categories, "", "", product_name(c), "0", "Product");
}

using AddRecord = void (*)(pugi::xml_node, const json&, const PropertyMapping&,
                           const ReportContext&);

// `name` with the attribute `count` and one child per record, in list order.
void add_counted(pugi::xml_node root, const char* name, const json& records,
                 const PropertyMapping& mapping, const ReportContext& c, AddRecord add_record) {
  pugi::xml_node list = root.append_child(name);
  list.append_attribute("count") = std::to_string(records.size()).c_str();
  for (const json& r : records) add_record(list, r, mapping, c);
}

// Gives no text for a missing key, a null, or a record that is not an object, where `find` returns
// `end`. A string comes back bare, since `dump` would add quotes; other values are dumped, so a
// numeric 2048 becomes the text 2048.
std::optional<std::string> text_of(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// The rule keeps the pointer, not a copy of the key, so the key must outlive the mapping; string
// literals do.
PropertyRule field(const char* key) {
  return [key](const json& r) { return text_of(r, key); };
}

// The space stays even when one half is missing: "bash" and "5.2" give "bash 5.2", "bash" alone
// gives "bash ".
std::optional<std::string> package_and_version(const json& r) {
  return text_of(r, "package").value_or("") + " " + text_of(r, "version").value_or("");
}

// Counts only a JSON boolean: the string "true" or the number 1 gives false. The type test must
// precede `get`, which throws on another type.
bool is_true(const json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string local_date_today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// Falls back to `package_id` only when `package_version` is missing or null; an empty string
// counts as present. Equal source text gives an equal identity, so an update keeps its identity
// from one report to the next.
std::string get_update_identity(const json& record) {
  auto source = text_of(record, "package_version");
  if (!source) source = text_of(record, "package_id");
  return "id_" + md5_hex(source.value_or(""));
}

std::string create_quorbitxml(const json& missing, const PropertyMapping& missing_mapping,
                              const json& installed, const PropertyMapping& installed_mapping,
                              const ReportContext& c) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("quorbit");
  root.append_attribute("runtime_seconds") = "9";
  root.append_attribute("runtime") = "0d 00:00:09";

  pugi::xml_node info = root.append_child("system-info");
  add(info, "quorbit-version", "Quorbit Version UNIX");
  pugi::xml_node windows = info.append_child("windows");
  add_each(windows,
           {{"version", "UNIX"}, {"service-pack", "No Service Pack installed!"}, {"ubr", "9999"}});
  // `windows` is filled in two calls so that this element lands between `ubr` and `domain`;
  // children are written in the order they were appended.
  add_each(windows.append_child("windows-update-agent"),
           {{"major-version", "8"}, {"minor-version", "0"}});
  add_each(windows, {{"domain", "UNIX"}, {"username", "root"}, {"computername", "UNIX"}});
  add_each(info, {{"processor-architecture", "x86"}, {"WOW64", "true"}});

  add(root, "wsus");
  add(root, "parameters",
      "/search /third_party_progress _zPAz_ /extended_error /UseUpdateService MicrosoftUpdate "
      "/query_history /maxruntime 60 /xmlout quorbit_1678719202.xml /logfile "
      "quorbit_1678719202.log");
  add(root, "IsElevated", "true");

  // A value that is not an array counts as no records; an object would otherwise be iterated and
  // counted by its members. The named `empty` lives as long as the references bound to it, and
  // neither list is copied.
  const json empty = json::array();
  const json& missing_list = missing.is_array() ? missing : empty;
  const json& installed_list = installed.is_array() ? installed : empty;

  add_counted(root, "updates", missing_list, missing_mapping, c, add_update);
  add_counted(root, "updatehistory", installed_list, installed_mapping, c, add_history_entry);

  add_each(root.append_child("result"),
           {{"search_result", c.search_succeeded ? "Succeeded" : "Failed"},
            {"return_code", c.search_succeeded ? "0" : "1"},
            {"return_text", c.search_succeeded ? "" : c.failure_text},
            {"reboot_required", "false"}});

  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  // The raw form closes an empty element as "<a/>"; the report's readers expect "<a />". Text
  // never holds "/>" here: ">" in text is escaped, and the attribute values are numbers and
  // fixed words.
  std::string text = out.str();
  std::string spaced;
  spaced.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    // The slash of a closing tag is followed by the element's name, so it passes unchanged; only
    // one directly before ">" gets a space.
    if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '>') spaced += ' ';
    spaced += text[i];
  }
  return spaced;
}

// Built on the first call and shared by reference afterwards; C++ makes that initialization
// thread-safe.
const PropertyMapping& macos_missing_mapping() {
  static const PropertyMapping m = {
      {"title", field("title")},
      {"description", field("title")},
      {"max_download_size", field("size_in_kB")},
      {"msrc_severity",
       [](const json& r) -> std::optional<std::string> {
         return is_true(r, "recommended") ? "Important" : "";
       }},
  };
  return m;
}

const PropertyMapping& macos_installed_mapping() {
  static const PropertyMapping m = {{"Title", field("display_name")}, {"Date", field("date")}};
  return m;
}

// `Installed-Size`, `Priority` and `Homepage` are fields that `apt-cache show` prints. A record
// without them gets an empty size, an empty support link and the severity Moderate, because an
// absent priority compares unequal to "required".
const PropertyMapping& linux_missing_mapping() {
  static const PropertyMapping m = {
      {"title", package_and_version},
      {"description", package_and_version},
      {"max_download_size", field("Installed-Size")},
      {"msrc_severity",
       [](const json& r) -> std::optional<std::string> {
         return text_of(r, "Priority") == std::optional<std::string>("required") ? "Important"
                                                                                 : "Moderate";
       }},
      {"support_url", field("Homepage")},
  };
  return m;
}

// `context` is a copy, so setting the flag overrides the caller's value without touching the
// caller's object. The search outcome is passed on as given.
std::string create_macos_quorbitxml(const json& available, const json& installed,
                                    ReportContext context) {
  context.macos = true;
  return create_quorbitxml(available, macos_missing_mapping(), installed, macos_installed_mapping(),
                           context);
}

// An empty list is a successful search with a count of 0, while an absent one marks the search
// failed. A failure the caller already set stays, even with a list. No installed records are
// passed, so the history is empty and needs no mapping.
std::string create_linux_quorbitxml(const std::optional<json>& upgrades, ReportContext context) {
  context.macos = false;
  if (!upgrades) context.search_succeeded = false;
  return create_quorbitxml(upgrades.value_or(json::array()), linux_missing_mapping(), json::array(),
                           {}, context);
}

}  // namespace tavo::inventory
