"""Small pure pieces: time stamps, signing text, packed connection files."""
import datetime as dt

import pytest

from devserver import agentconfig, crypto, timeutil


@pytest.mark.parametrize("text,expected", [
    ("2024-05-01T12:00:00+00:00", dt.datetime(2024, 5, 1, 12, tzinfo=dt.timezone.utc)),
    ("2024-05-01T12:00:00Z", dt.datetime(2024, 5, 1, 12, tzinfo=dt.timezone.utc)),
    ("2024-05-01T12:00:00.5Z", dt.datetime(2024, 5, 1, 12, 0, 0, 500000, dt.timezone.utc)),
    ("2024-05-01T12:00:00.123456+00:00",
     dt.datetime(2024, 5, 1, 12, 0, 0, 123456, dt.timezone.utc)),
    ("2024-05-01T14:00:00.000001+02:00",
     dt.datetime(2024, 5, 1, 12, 0, 0, 1, dt.timezone.utc)),
    ("2024-05-01T12:00:00", dt.datetime(2024, 5, 1, 12, tzinfo=dt.timezone.utc)),
])
def test_parse_iso(text, expected):
    assert timeutil.parse_iso(text) == expected


@pytest.mark.parametrize("bad", ["", "yesterday", "2024-05-01T12:00:00.1234567Z", None])
def test_parse_iso_refuses(bad):
    with pytest.raises(ValueError):
        timeutil.parse_iso(bad)


def test_iso_writes_six_digits_and_utc_offset():
    t = dt.datetime(2024, 5, 1, 14, 0, tzinfo=dt.timezone(dt.timedelta(hours=2)))
    assert timeutil.iso(t) == "2024-05-01T12:00:00.000000+00:00"


def test_signing_text():
    assert crypto.signing_text([("agentUuid", "a"), ("timestampUtcIsoString", "t")]) == \
        "agentUuid:a;timestampUtcIsoString:t;"
    assert crypto.signing_text([("jwtLoginCount", None), ("n", 7), ("b", True), ("c", False)]) \
        == "jwtLoginCount:None;n:7;b:True;c:False;"
    with pytest.raises(ValueError):
        crypto.signing_text([("x", 1.5)])


def test_packed_connection_file_tolerates_breaks_and_case():
    ini = "[Server]\napi_server = localhost:1\n"
    packed = agentconfig.pack(ini)
    wrapped = "\n".join(packed[i:i + 64].lower() for i in range(0, len(packed), 64))
    assert agentconfig.unpack(wrapped) == ini


def test_aes_ecb_round_trip():
    key = bytes(range(16))
    enc = crypto.aes128_ecb_encrypt(key, "0123456789abcdef")   # a whole block gets full padding
    assert len(crypto.unb64(enc)) == 32
    assert crypto.aes128_ecb_decrypt(key, enc) == "0123456789abcdef"
