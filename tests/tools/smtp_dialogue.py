"""Talks to an SMTP server through Python's smtplib, a real client, one connection per dialogue.

Usage:
  smtp_dialogue.py PORT DIALOGUES
DIALOGUES is a JSON array; each dialogue is an array of steps, each step either a command line
(sent as it is with docmd) or {"from": ..., "to": ..., "message": ...} (sent with sendmail, which
greets first when needed). Prints a JSON array with the reply codes of each dialogue: a step's
code, 0 for a sendmail that every recipient took.
"""

import json
import smtplib
import sys


def run(port, steps):
    codes = []
    with smtplib.SMTP("127.0.0.1", port, timeout=20) as client:
        for step in steps:
            if isinstance(step, str):
                code, _ = client.docmd(step)
                codes.append(code)
                continue
            try:
                client.sendmail(step["from"], [step["to"]], step["message"].encode("utf-8"))
                codes.append(0)
            except smtplib.SMTPResponseException as e:
                codes.append(e.smtp_code)
            except smtplib.SMTPRecipientsRefused as e:
                codes.append(next(iter(e.recipients.values()))[0])
    return codes


def main():
    port = int(sys.argv[1])
    print(json.dumps([run(port, steps) for steps in json.loads(sys.argv[2])]))


if __name__ == "__main__":
    main()
