"""Cryptography of the stand-in server, written independently of the agent's code.

Everything here uses python3-cryptography only, so that it is an
implementation independent of the agent's OpenSSL code.
"""
import base64
import datetime as _dt
import hashlib
import ipaddress
import os

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.asymmetric import padding as asym_padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def b64(data: bytes) -> str:
    """Standard, padded Base64 without line breaks."""
    return base64.b64encode(data).decode("ascii")


def unb64(text: str) -> bytes:
    """Strict standard Base64 decode; raises ValueError."""
    if not isinstance(text, str):
        raise ValueError("Base64 value is not text")
    return base64.b64decode(text.encode("ascii"), validate=True)


# --------------------------------------------------------------------------- keys and PEM files

def write_private_pem(path, key, mode=0o600):
    data = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def load_private_pem(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def spki_der(public_key) -> bytes:
    return public_key.public_bytes(serialization.Encoding.DER,
                                   serialization.PublicFormat.SubjectPublicKeyInfo)


def public_pem(public_key) -> bytes:
    return public_key.public_bytes(serialization.Encoding.PEM,
                                   serialization.PublicFormat.SubjectPublicKeyInfo)


def new_rsa_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def new_ec_key():
    return ec.generate_private_key(ec.SECP256R1())


# --------------------------------------------------------------------------- test CA

def make_ca(common_name="TAVO devserver test CA"):
    key = new_ec_key()
    name = x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "TAVO devserver"),
                      x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    now = _dt.datetime.now(_dt.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(name).issuer_name(name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - _dt.timedelta(days=1))
            .not_valid_after(now + _dt.timedelta(days=3650))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, key_cert_sign=True, crl_sign=True,
                                         encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                           critical=False)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_server_cert(ca_key, ca_cert, dns_names=("localhost",),
                     ips=("127.0.0.1", "::1")):
    key = new_ec_key()
    now = _dt.datetime.now(_dt.timezone.utc)
    san = [x509.DNSName(n) for n in dns_names] + [x509.IPAddress(ipaddress.ip_address(i))
                                                  for i in ips]
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, dns_names[0])]))
            .issuer_name(ca_cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - _dt.timedelta(days=1))
            .not_valid_after(now + _dt.timedelta(days=820))
            .add_extension(x509.SubjectAlternativeName(san), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
                ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))
    return key, cert


def cert_pem(cert) -> bytes:
    return cert.public_bytes(serialization.Encoding.PEM)


# --------------------------------------------------------------------------- signed replies

def sign_reply(body: bytes, key) -> dict:
    """The three signature headers every agent API reply carries."""
    return {
        "X-MYHASH-B64": b64(hashlib.sha256(body).digest()),
        "X-MYSIGN-B64": b64(key.sign(body, asym_padding.PKCS1v15(), hashes.SHA256())),
        "X-MYPUB-B64": b64(spki_der(key.public_key())),
    }


# --------------------------------------------------------------------------- agent messages

def signing_text(fields) -> str:
    """Signing text of an ordered list of (name, value) pairs.

    Only whole numbers, text, booleans and absent values are allowed; anything
    else raises ValueError (the message is malformed).
    """
    parts = []
    for name, value in fields:
        if value is None:
            text = "None"
        elif isinstance(value, bool):
            text = "True" if value else "False"
        elif isinstance(value, int):
            text = str(value)
        elif isinstance(value, str):
            text = value
        else:
            raise ValueError(f"field {name} has a value that cannot be signed: "
                             f"{type(value).__name__}")
        parts.append(f"{name}:{text};")
    return "".join(parts)


def verify_ecdsa(public_key, signature_b64: str, text: str) -> bool:
    """DER ECDSA/SHA-256 over the UTF-8 signing text."""
    try:
        sig = unb64(signature_b64)
        if not isinstance(public_key, ec.EllipticCurvePublicKey):
            return False
        public_key.verify(sig, text.encode("utf-8"), ec.ECDSA(hashes.SHA256()))
        return True
    except (InvalidSignature, ValueError, TypeError):
        return False


class CertificateError(Exception):
    pass


def check_agent_certificate(cert_der: bytes, *, org_uuid, agent_uuid, host_name, now=None):
    """Check an agent's self-signed certificate; returns the certificate.

    Raises CertificateError with a readable reason.
    """
    try:
        cert = x509.load_der_x509_certificate(cert_der)
    except Exception as ex:  # noqa: BLE001 - any parse error is a bad certificate
        raise CertificateError(f"not a DER X.509 certificate: {ex}") from None
    key = cert.public_key()
    if not isinstance(key, ec.EllipticCurvePublicKey) or key.curve.name != "secp256r1":
        raise CertificateError("certificate key is not a P-256 EC key")
    if cert.issuer != cert.subject:
        raise CertificateError("certificate is not self-signed (issuer differs from subject)")
    try:
        key.verify(cert.signature, cert.tbs_certificate_bytes,
                   ec.ECDSA(cert.signature_hash_algorithm))
    except (InvalidSignature, TypeError, ValueError):
        raise CertificateError("certificate signature does not verify with its own key") from None
    if not isinstance(cert.signature_hash_algorithm, hashes.SHA256):
        raise CertificateError("certificate is not signed with SHA-256")

    def first(oid):
        vals = cert.subject.get_attributes_for_oid(oid)
        return vals[0].value if vals else None

    expected = [(NameOID.ORGANIZATION_NAME, "O", org_uuid),
                (NameOID.ORGANIZATIONAL_UNIT_NAME, "OU", host_name),
                (NameOID.COMMON_NAME, "CN", agent_uuid)]
    for oid, label, want in expected:
        got = first(oid)
        if got != want:
            raise CertificateError(f"certificate {label} is {got!r}, expected {want!r}")
    sn = first(NameOID.SURNAME)
    if not sn:
        raise CertificateError("certificate has no SN (machine-GUID hash)")
    order = [a.oid for a in cert.subject]
    want_order = [NameOID.ORGANIZATION_NAME, NameOID.ORGANIZATIONAL_UNIT_NAME,
                  NameOID.COMMON_NAME, NameOID.SURNAME]
    if order != want_order:
        raise CertificateError("certificate subject attributes are not O, OU, CN, SN in order")
    now = now or _dt.datetime.now(_dt.timezone.utc)
    nb = cert.not_valid_before.replace(tzinfo=_dt.timezone.utc)
    na = cert.not_valid_after.replace(tzinfo=_dt.timezone.utc)
    # a little slack for clocks of agent and server
    if nb > now + _dt.timedelta(minutes=10):
        raise CertificateError("certificate is not valid yet")
    if na < now:
        raise CertificateError("certificate is expired")
    return cert


def machine_guid_hash(salt: str, guid="00000000-0000-0000-0000-000000000000") -> str:
    return hashlib.sha1(f"{guid}_salt_{salt}".encode("utf-8")).hexdigest()


# --------------------------------------------------------------------------- encrypted payloads

def encrypt_payload(plaintext: str, recipient_public_key, info: bytes = b"action data") -> dict:
    """The sender's side of an encrypted action payload."""
    eph = ec.generate_private_key(ec.SECP256R1())
    shared = eph.exchange(ec.ECDH(), recipient_public_key)
    salt = os.urandom(16)
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(shared)
    iv = os.urandom(12)
    sealed = AESGCM(key).encrypt(iv, plaintext.encode("utf-8"), None)
    return {
        "encrypted_b64": b64(sealed[:-16]),
        "iv_b64": b64(iv),
        "tag_b64": b64(sealed[-16:]),
        "ephemeral_pub_b64": b64(spki_der(eph.public_key())),
        "salt_b64": b64(salt),
        "info_b64": b64(info),
    }


# --------------------------------------------------------------------------- connection file

def aes128_ecb_encrypt(key: bytes, plaintext: str) -> str:
    padder = padding.PKCS7(128).padder()
    data = padder.update(plaintext.encode("utf-8")) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return b64(enc.update(data) + enc.finalize())


def aes128_ecb_decrypt(key: bytes, b64text: str) -> str:
    dec = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    data = dec.update(unb64(b64text)) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return (unpadder.update(data) + unpadder.finalize()).decode("utf-8")


def join_key_hex(join_key) -> str:
    """Hex of the DER EC private key in the traditional (SEC1) form."""
    der = join_key.private_bytes(serialization.Encoding.DER,
                                 serialization.PrivateFormat.TraditionalOpenSSL,
                                 serialization.NoEncryption())
    return der.hex()
