"""Independent judges of what the authentication service produces, from Debian's python3-jwt and
python3-bcrypt.

Usage:
  auth_judge.py jwt TOKEN      secret in KELVRA_JUDGE_SECRET; prints {"header": ..., "payload": ...}
                               as JSON when PyJWT accepts the token as HS256, else exits 1
  auth_judge.py bcrypt HASH    password in KELVRA_JUDGE_PASSWORD; exits 0 when it matches, 1 when not
"""

import json
import os
import sys


def judge_jwt(token):
    import jwt

    secret = os.environ["KELVRA_JUDGE_SECRET"]
    try:
        payload = jwt.decode(token, secret, algorithms=["HS256"], options={"require": ["exp", "iat"]})
    except jwt.PyJWTError as err:
        print("refused: %s" % err)
        return 1
    header = jwt.get_unverified_header(token)
    print(json.dumps({"header": header, "payload": payload}))
    return 0


def judge_bcrypt(hashed):
    import bcrypt

    password = os.environ["KELVRA_JUDGE_PASSWORD"].encode()
    return 0 if bcrypt.checkpw(password, hashed.encode()) else 1


def main():
    kind, value = sys.argv[1:3]
    if kind == "jwt":
        return judge_jwt(value)
    if kind == "bcrypt":
        return judge_bcrypt(value)
    print("unknown judge %s" % kind)
    return 2


if __name__ == "__main__":
    sys.exit(main())
