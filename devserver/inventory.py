"""The shape of the inventory documents an agent sends: the checks the stand-in server runs on
every full, fast and registration inventory before it stores it."""

FULL_KEYS = ["version", "softwareList", "hardwareList", "agent_self_test",
             "scheduled_tasks_list", "reboot_required", "restricted_features", "agent",
             "hyper_v_guest_parameters", "wsus_parameters", "timezone", "local_users",
             "https_config"]
FAST_KEYS = ["version", "hardwareList", "reboot_required", "local_users", "cert_store",
             "http_proxy", "https_proxy"]

# Classes a Linux or macOS collector always reports (possibly as empty lists).
POSIX_CLASSES = ["Win32_LogicalDisk", "Win32_DiskDrive", "Win32_DiskPartition",
                 "Win32_LogicalDiskToPartition", "Win32_DiskDriveToDiskPartition", "Win32_BIOS",
                 "Win32_ComputerSystem", "Win32_ComputerSystemProduct", "Win32_OperatingSystem",
                 "Win32_PhysicalMemory", "Win32_Processor", "Win32_Battery",
                 "Win32_VideoController", "Win32_NetworkAdapter",
                 "Win32_NetworkAdapterConfiguration", "Win32_SoundDevice"]
LINUX_ONLY_CLASSES = ["Win32_Printer", "Win32_PrinterConfiguration", "Win32_PrinterDriver",
                      "Win32_DesktopMonitor"]

REBOOT_KEYS = ["Overall_Reboot_Required", "Component_Based_Servicing", "Auto_Update",
               "Session_Manager"]
AGENT_KEYS = ["version", "os_name", "os_platform", "os_release", "os_version", "os_system",
              "os_machine", "os_processor", "os_cpu_count", "uptime", "os_executable"]
TIMEZONE_KEYS = ["timezone_system_tzname", "timezone_utcoffset_sec", "timezone_iana"]
SOFTWARE_KEYS = ["key", "softwareName", "softwareManufacturer", "softwareVersion", "installDate",
                 "systemComponent", "isMinorUpgrade", "parent", "parentDisplayName",
                 "uninstallString", "guid", "arch", "swClass"]


def _keys(problems, where, obj, expected):
    if not isinstance(obj, dict):
        problems.append(f"{where} is not an object")
        return False
    if list(obj) != expected:
        problems.append(f"{where} keys {list(obj)} differ from {expected}")
        return False
    return True


def _hardware(problems, hw, system):
    if not isinstance(hw, dict):
        problems.append("hardwareList is not an object")
        return
    for name, records in hw.items():
        if not isinstance(records, list) or not all(isinstance(r, dict) for r in records):
            problems.append(f"hardwareList.{name} is not a list of records")
    if system in ("Linux", "Darwin"):
        wanted = POSIX_CLASSES + (LINUX_ONLY_CLASSES if system == "Linux" else [])
        missing = [c for c in wanted if c not in hw]
        if missing:
            problems.append(f"hardwareList lacks {missing}")
    cs = hw.get("Win32_ComputerSystem")
    if not (isinstance(cs, list) and cs and isinstance(cs[0], dict)
            and isinstance(cs[0].get("DNSHostName"), str) and cs[0]["DNSHostName"]):
        problems.append("hardwareList.Win32_ComputerSystem[0].DNSHostName is missing or empty")


def check_full(doc):
    """Problems of a full inventory document (empty when it has the documented shape)."""
    problems = []
    if not _keys(problems, "document", doc, FULL_KEYS):
        if not isinstance(doc, dict):
            return problems
    if doc.get("version") != "v2":
        problems.append("version is not v2")
    agent = doc.get("agent")
    system = agent.get("os_system") if isinstance(agent, dict) else None
    _keys(problems, "agent", agent, AGENT_KEYS)
    _keys(problems, "reboot_required", doc.get("reboot_required"), REBOOT_KEYS)
    _keys(problems, "timezone", doc.get("timezone"), TIMEZONE_KEYS)
    _keys(problems, "restricted_features", doc.get("restricted_features"),
          ["features", "secure_execute_directories"])
    _keys(problems, "https_config", doc.get("https_config"),
          ["cert_store", "http_proxy", "verify_ssl"])
    software = doc.get("softwareList")
    if not isinstance(software, list):
        problems.append("softwareList is not a list")
    elif system in ("Linux", "Darwin"):
        for i, rec in enumerate(software):
            if not isinstance(rec, dict) or [k for k in SOFTWARE_KEYS if k not in rec]:
                problems.append(f"softwareList[{i}] lacks keys of a software record")
                break
    _hardware(problems, doc.get("hardwareList"), system)
    if system in ("Linux", "Darwin"):
        if doc.get("agent_self_test") is not None or doc.get("scheduled_tasks_list") is not None:
            problems.append("agent_self_test and scheduled_tasks_list must be null")
        if doc.get("hyper_v_guest_parameters") != {} or doc.get("wsus_parameters") != {}:
            problems.append("hyper_v_guest_parameters and wsus_parameters must be empty objects")
    if system == "Linux" and doc.get("local_users") is not None:
        problems.append("local_users must be null on Linux")
    return problems


def check_fast(doc):
    """Problems of a fast inventory document."""
    problems = []
    if not _keys(problems, "document", doc, FAST_KEYS) and not isinstance(doc, dict):
        return problems
    if doc.get("version") != "v2":
        problems.append("version is not v2")
    _keys(problems, "reboot_required", doc.get("reboot_required"), REBOOT_KEYS)
    _hardware(problems, doc.get("hardwareList"), None)
    return problems


CHECKS = {"fullInventory": check_full, "registration_inventory": check_full,
          "fastInventory": check_fast}


def summary(doc):
    """A few lines about an inventory for people."""
    hw = doc.get("hardwareList") if isinstance(doc, dict) else None
    hw = hw if isinstance(hw, dict) else {}
    cs = (hw.get("Win32_ComputerSystem") or [{}])[0]
    os_ = (hw.get("Win32_OperatingSystem") or [{}])[0]
    lines = [f"host: {cs.get('DNSHostName')}  domain: {cs.get('Domain') or '-'}",
             f"system: {os_.get('Caption')}  model: {cs.get('Manufacturer')} {cs.get('Model')}"]
    if isinstance(doc.get("softwareList"), list):
        lines.append(f"software: {len(doc['softwareList'])} packages")
    lines.append("classes: " + ", ".join(f"{k}={len(v) if isinstance(v, list) else '?'}"
                                         for k, v in hw.items()))
    return lines
