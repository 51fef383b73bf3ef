"""Checks an update report (quorbit.xml) as the server reads it: well-formed XML whose root is
`quorbit`, with the missing updates, the installed updates and the search result."""
import xml.etree.ElementTree as ET


def check(raw: bytes):
    """Returns (problems, summary); problems is empty when the report has the expected shape."""
    try:
        root = ET.fromstring(raw)
    except ET.ParseError as ex:
        return [f"not XML: {ex}"], {}
    problems = []
    if root.tag != "quorbit":
        problems.append(f"root element is {root.tag}, not quorbit")
    summary = {}
    updates = root.find("updates")
    history = root.find("updatehistory")
    result = root.find("result")
    for name, node in (("updates", updates), ("updatehistory", history), ("result", result)):
        if node is None:
            problems.append(f"no {name} element")
    if updates is not None:
        entries = updates.findall("update")
        if updates.get("count") != str(len(entries)):
            problems.append(f"updates count {updates.get('count')} but {len(entries)} entries")
        summary["missing"] = [
            {"title": u.findtext("title"), "identity": u.findtext("identity")} for u in entries]
        for u in entries:
            if not (u.findtext("identity") or "").startswith("id_"):
                problems.append(f"update {u.findtext('title')!r} has no identity")
    if history is not None:
        entries = history.findall("updatehistoryentry")
        if history.get("count") != str(len(entries)):
            problems.append(f"updatehistory count {history.get('count')} but {len(entries)} entries")
        summary["installed"] = [e.findtext("Title") for e in entries]
    if result is not None:
        summary["search_result"] = result.findtext("search_result")
        summary["return_text"] = result.findtext("return_text")
    return problems, summary
