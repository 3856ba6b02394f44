#!/usr/bin/env python3
"""Writes the users of the REGISTER load: SIPp injection files (-inf) and
an accounts file with one "<user> <password>" line per user.

  make_users.py --users N --clients C --out DIR [--password P]

Users are load00000, load00001, ...; client k gets every C-th user from k
on, in DIR/users-<k>.csv, so that clients running at once never share a
user. Without --password every user has a password of its own
(pw-<user>-<digits>); with it every user has that one password."""

import argparse
import os
import random
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--users", type=int, required=True)
    parser.add_argument("--clients", type=int, default=1)
    parser.add_argument("--out", required=True)
    parser.add_argument("--password")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    if args.users < 1 or args.clients < 1 or args.clients > args.users:
        parser.error("need 1 <= clients <= users")

    rng = random.Random(args.seed)
    width = max(5, len(str(args.users - 1)))
    users = []
    for index in range(args.users):
        name = "load%0*d" % (width, index)
        password = args.password or "pw-%s-%06d" % (name, rng.randrange(1000000))
        users.append((name, password))

    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "accounts.txt"), "w") as accounts:
        accounts.write("# user password\n")
        for name, password in users:
            accounts.write("%s %s\n" % (name, password))
    for client in range(args.clients):
        with open(os.path.join(args.out, "users-%d.csv" % client), "w") as csv:
            csv.write("SEQUENTIAL\n")
            for name, password in users[client :: args.clients]:
                csv.write("%s;%s\n" % (name, password))
    return 0


if __name__ == "__main__":
    sys.exit(main())
