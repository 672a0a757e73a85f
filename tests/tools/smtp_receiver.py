"""A real SMTP server for the end-to-end mail tests: aiosmtpd with its default limits and with
STARTTLS and AUTH both required.

Usage: smtp_receiver.py CERT KEY USER PASSWORD OUTPUT
Prints "LISTENING <port>" on standard error once it accepts connections on 127.0.0.1, and writes
each received message as one JSON line to OUTPUT: the envelope, the raw content, and the message
as Python's email package reads it back (strict: any defect is an error), or why it could not.
"""

import asyncio
import base64
import email
import email.policy
import json
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    cert, key, user, password, output = sys.argv[1:6]
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (
            mechanism == "PLAIN"
            and isinstance(auth_data, LoginPassword)
            and auth_data.login == user.encode()
            and auth_data.password == password.encode()
        )
        # handled=False: aiosmtpd itself answers a failure with 535.
        return AuthResult(success=ok, handled=False)

    def judge(content):
        policy = email.policy.default.clone(raise_on_defect=True)
        try:
            msg = email.message_from_bytes(content, policy=policy)
            headers = {}
            defects = [repr(d) for d in msg.defects]
            for name, value in msg.items():
                headers[name] = str(value)
                defects += [f"{name}: {d!r}" for d in value.defects]
            date = msg["Date"]
            return {
                "headers": headers,
                "defects": defects,
                "content_type": msg.get_content_type(),
                "charset": msg.get_content_charset(),
                "html": msg.get_content(),
                "date_epoch": date.datetime.timestamp() if date is not None and date.datetime else None,
                "longest_line": max((len(line) for line in content.split(b"\r\n")), default=0),
            }
        except Exception as e:  # the test shows what the parser refused
            return {"error": f"{type(e).__name__}: {e}"}

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            record = {
                "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos,
                "tls": session.ssl is not None,
                "authenticated": bool(session.authenticated),
                "content_b64": base64.b64encode(envelope.original_content).decode(),
                "parsed": judge(envelope.original_content),
            }
            with open(output, "a", encoding="utf-8") as out:
                out.write(json.dumps(record) + "\n")
            return "250 2.0.0 accepted"

    def factory():
        return SMTP(
            Handler(),
            hostname="receiver.test",
            tls_context=context,
            require_starttls=True,
            auth_required=True,
            auth_require_tls=True,
            authenticator=authenticate,
            decode_data=False,
        )

    async def serve():
        server = await asyncio.get_running_loop().create_server(factory, host="127.0.0.1", port=0)
        port = server.sockets[0].getsockname()[1]
        print(f"LISTENING {port}", file=sys.stderr, flush=True)
        async with server:
            await server.serve_forever()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
