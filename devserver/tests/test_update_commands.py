"""tavoctl's update commands: the job records they queue, what they refuse, the report view."""
import hashlib

import pytest

from devserver import cli


def identity(package_version):
    return "id_" + hashlib.md5(package_version.encode()).hexdigest()


A = identity("tzdata=2024b-0+deb12u1")
B = identity("libssl3=3.0.15-1~deb12u1")
FIELDS = ("actor", "command", "maxRuntime", "match", "nomatch")


def tavoctl(devserver, *argv):
    return cli.main([argv[0], "--state", devserver.state_dir, *argv[1:]])


@pytest.mark.parametrize("argv, want", [
    (["updates-search"],
     {"command": "search", "maxRuntime": 7200, "match": None, "nomatch": None}),
    (["updates-install", "--match", A, "--match", B, "--max-runtime", "600"],
     {"command": "install", "maxRuntime": 600, "match": [A, B], "nomatch": []}),
    (["updates-install", "--nomatch", B],
     {"command": "install", "maxRuntime": 7200, "match": [], "nomatch": [B]}),
    (["updates-install"],
     {"command": "install", "maxRuntime": 7200, "match": [], "nomatch": []}),
    (["updates-download", "--match", A],
     {"command": "download", "maxRuntime": 7200, "match": [A], "nomatch": []}),
])
def test_update_commands_queue_quorbit_records(devserver, agent, capsys, argv, want):
    assert tavoctl(devserver, *argv, "--agent", agent.uuid) == 0
    assert f"(quorbit {want['command']}) for {agent.uuid}" in capsys.readouterr().out
    rec = agent.get_next_job()
    assert {k: rec.get(k) for k in FIELDS} == {"actor": "quorbit", **want}


@pytest.mark.parametrize("argv, complaint", [
    (["updates-install", "--match", "id_" + "0" * 31], "is not an update identity"),
    (["updates-install", "--match", A.upper()], "is not an update identity"),
    (["updates-download", "--nomatch", "KB5034441"], "is not an update identity"),
    (["updates-install", "--match"], "expected one argument"),
    (["updates-install", "--max-runtime", "2h"], "invalid int value"),
    (["updates-search", "--match", A], "unrecognized arguments"),
    (["updates-install", "--encrypt"], "unrecognized arguments"),
])
def test_bad_update_command_lines_are_refused_and_queue_nothing(devserver, agent, capsys, argv,
                                                                 complaint):
    with pytest.raises(SystemExit) as ex:
        tavoctl(devserver, *argv)
    assert ex.value.code == 2
    assert complaint in capsys.readouterr().err
    assert devserver.admin.jobs() == []


REPORT = f"""<quorbit runtime_seconds="9" runtime="0d 00:00:09">
<updates count="1"><update><title>tzdata 2024b-0+deb12u1</title><identity>{A}</identity></update>
</updates><updatehistory count="0" />
<result><search_result>Succeeded</search_result><return_code>0</return_code></result></quorbit>"""


def test_updates_report_shows_the_newest_report_and_its_problems(devserver, agent, capsys):
    assert tavoctl(devserver, "updates-report") == 0
    assert capsys.readouterr().out == "no update report stored\n"

    def upload(xml):
        r = agent.call("POST", "/api/quorbitxml?jobId=1", raw_body=xml.encode(),
                       headers={"Content-Type": "text/xml;charset=utf-8"})
        assert r.status == 200

    upload(REPORT)
    tavoctl(devserver, "updates-report")
    out = capsys.readouterr().out
    assert "search: Succeeded\n" in out
    assert f"  missing  {A}  tzdata 2024b-0+deb12u1\n" in out
    assert "problem" not in out

    upload(REPORT.replace('count="1"', 'count="2"'))
    tavoctl(devserver, "updates-report")
    assert "  problem: updates count 2 but 1 entries\n" in capsys.readouterr().out
