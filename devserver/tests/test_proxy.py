"""The CONNECT proxy on loopback."""
import base64
import http.client
import ssl




def _via_proxy(devserver, agent, path, headers=None):
    ctx = ssl.create_default_context(cafile=devserver.ca_cert)
    conn = http.client.HTTPSConnection("127.0.0.1", devserver.ports["proxy_port"], context=ctx,
                                       timeout=10)
    conn.set_tunnel("localhost", devserver.port, headers=headers)
    conn.request("POST", path, body=b"[]", headers={"Authorization": f"Bearer {agent.token}"})
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r, body


def test_signed_api_call_through_the_proxy(devserver, agent):
    r, body = _via_proxy(devserver, agent, agent.url("/api/getNextJob"))
    assert r.status == 200 and b"nothing todo" in body
    log = devserver.admin.proxy_log()
    assert log[-1]["target"] == f"localhost:{devserver.port}" and log[-1]["status"] == 200
    assert log[-1]["up"] > 0 and log[-1]["down"] > 0


def test_proxy_auth_and_refusals(devserver, agent):
    import pytest
    admin = devserver.admin
    admin.proxy_settings(auth={"username": "pu", "password": "pp"})
    with pytest.raises(OSError, match="407"):
        _via_proxy(devserver, agent, agent.url("/api/getNextJob"))
    cred = base64.b64encode(b"pu:pp").decode()
    r, _ = _via_proxy(devserver, agent, agent.url("/api/getNextJob"),
                      {"Proxy-Authorization": f"Basic {cred}"})
    assert r.status == 200
    admin.proxy_settings(auth=None)
    conn = http.client.HTTPConnection("127.0.0.1", devserver.ports["proxy_port"], timeout=10)
    conn.set_tunnel("example.com", 443)
    with pytest.raises(OSError, match="403"):
        conn.request("GET", "/")
    conn = http.client.HTTPConnection("127.0.0.1", devserver.ports["proxy_port"], timeout=10)
    conn.request("GET", "http://localhost/")
    assert conn.getresponse().status == 405
