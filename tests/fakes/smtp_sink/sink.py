#!/usr/bin/python3
"""A local SMTP sink for tests of the e-mail channel (aiosmtpd, Debian's python3-aiosmtpd).

    sink.py --host 127.0.0.1 --port N --mode starttls|implicit|plain|noauth
            --cert FILE --key FILE --out DIR [--user U --password P]

Modes: "starttls" offers STARTTLS and AUTH once encrypted; "implicit" is TLS from the first byte with
AUTH; "plain" offers AUTH without encryption; "noauth" offers neither. Sign-in accepts only the given
user and password and records the mechanism. Recipients starting with "nobody" are refused (550). Each
message is parsed and written to DIR as one JSON file: envelope, TLS, sign-in, headers (Subject decoded)
and parts (type, file name, text or base64 content). Prints {"pid":..,"port":..} once listening.
"""
import argparse, base64, email, email.header, email.policy, json, os, signal, ssl, sys, threading
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

a = argparse.ArgumentParser()
for k in ("host", "mode", "cert", "key", "out", "user", "password"):
    a.add_argument("--" + k, default="")
a.add_argument("--port", type=int, required=True)
args = a.parse_args()

ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(args.cert, args.key)
count = [0]
lock = threading.Lock()


def authenticator(server, session, envelope, mechanism, data):
    session.wv_auth = {"mechanism": mechanism}
    if isinstance(data, LoginPassword):
        session.wv_auth.update(login=data.login.decode(), password=data.password.decode())
        if data.login.decode() == args.user and data.password.decode() == args.password:
            return AuthResult(success=True)
    return AuthResult(success=False, handled=False)


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("nobody"):
            return "550 no such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        msg = email.message_from_bytes(envelope.content, policy=email.policy.default)
        parts = []
        for p in msg.walk():
            if p.is_multipart():
                continue
            body = p.get_payload(decode=True) or b""
            parts.append({"type": p.get_content_type(), "filename": p.get_filename() or "",
                          "encoding": p.get("Content-Transfer-Encoding", ""),
                          "text": body.decode("utf-8", "replace") if p.get_content_maintype() == "text" else "",
                          "base64": base64.b64encode(body).decode()})
        raw = envelope.original_content or envelope.content
        rec = {"mailFrom": envelope.mail_from, "rcptTos": envelope.rcpt_tos,
               "tls": server.transport.get_extra_info("ssl_object") is not None, "auth": getattr(session, "wv_auth", None),
               "from": str(msg.get("From", "")), "to": str(msg.get("To", "")),
               "subject": str(msg.get("Subject", "")), "rawSubject": msg.get("Subject").as_raw() if hasattr(msg.get("Subject"), "as_raw") else "",
               "raw": raw.decode("utf-8", "replace"), "parts": parts}
        with lock:
            count[0] += 1
            n = count[0]
        tmp = os.path.join(args.out, "%d.tmp" % n)
        with open(tmp, "w") as f:
            json.dump(rec, f)
        os.rename(tmp, os.path.join(args.out, "%d.json" % n))
        return "250 Message accepted"


kw = dict(authenticator=authenticator, auth_require_tls=True)
if args.mode == "starttls":
    kw["tls_context"] = ctx
elif args.mode in ("plain", "implicit"):  # implicit: encrypted from the first byte
    kw["auth_require_tls"] = False
elif args.mode == "noauth":
    kw = {}
extra = {"ssl_context": ctx} if args.mode == "implicit" else {}
c = Controller(Handler(), hostname=args.host, port=args.port, server_hostname="localhost", **extra, **kw)
c.start()
print(json.dumps({"pid": os.getpid(), "port": args.port}), flush=True)
signal.sigwait({signal.SIGINT, signal.SIGTERM})
c.stop()
