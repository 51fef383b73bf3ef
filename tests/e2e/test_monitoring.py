"""The monitoring child against the stand-in server's saveMonitoringData endpoint."""
import json
import time

FIELDS = ["cpu_percent", "cpu_max_core", "ram_percent", "ram_used_mb", "ram_total_mb",
          "commit_percent", "commit_used_mb", "commit_total_mb", "disk_read_mb", "disk_write_mb",
          "disk_read_latency_ms", "disk_write_latency_ms", "net_sent_mb", "net_recv_mb"]


def meminfo_mb(key):
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    raise KeyError(key)


def test_monitoring_sends_a_report_with_this_machines_figures(devserver, enrolled):
    agent, uuid = enrolled
    admin = devserver.admin
    admin.set_features(uuid, hasMonitoring=True)
    with open(agent.root / "deployment.ini", "a") as f:
        f.write("monitoring_sample_seconds = 1\n")
    agent.start()
    deadline = time.time() + 120
    docs = []
    while time.time() < deadline and not docs:
        docs = admin.documents(uuid, kind="monitoring")
        time.sleep(0.5)
    assert docs, "no monitoring report"
    report = json.loads(admin.document_content(docs[0]["id"]))
    assert report["send_interval_minutes"] == 5
    assert report["samples_count"] == 30
    assert list(report["metrics"]) == FIELDS
    for name, metric in report["metrics"].items():
        assert list(metric) == ["current", "1min", "5min", "15min"]
        for window in ("1min", "5min", "15min"):
            s = metric[window]
            assert 0 <= s["min"] <= s["avg"] <= s["max"], (name, window, s)
    m = {name: metric["current"] for name, metric in report["metrics"].items()}
    assert 0 <= m["cpu_percent"] <= m["cpu_max_core"] <= 100
    assert abs(m["ram_total_mb"] - meminfo_mb("MemTotal")) < 1
    assert 0 < m["ram_used_mb"] < m["ram_total_mb"]
    assert 0 < m["ram_percent"] < 100
    swap_mb = meminfo_mb("SwapTotal")
    assert abs(m["commit_total_mb"] - (m["ram_total_mb"] + swap_mb)) < 1
    assert "JWT remaining seconds: " in agent.log("subprocess_monitoring-INFO.log")
    assert "Disk write lat: current=" in agent.log("subprocess_monitoring-INFO.log")
