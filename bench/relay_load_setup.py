#!/usr/bin/env python3
"""Prepares the data of bench/relay_load.sh on one or more running relays.

  relay_load_setup.py WORK SLOTS NAME=URL [NAME=URL ...]

Makes throwaway age keys in WORK/keys (once) and real ciphertexts with Debian's `age`, then on
every relay (each with a database of its own) registers:
  - a reader who owns the read project: 50 values encrypted to them;
  - per write slot (one wrk connection each), an owner A and a teammate B (invited and
    accepted into A's team), and A's project of 50 values encrypted to A alone.
It writes, per relay NAME, WORK/NAME/read.env (TOKEN, PROJECT) and WORK/NAME/slotN.lua, the
data the write-mix script needs: tokens, ids, and the ciphertexts to A alone and to A and B.
Everything is throwaway: the keys never leave WORK, which the caller removes.
"""

import base64
import json
import os
import subprocess
import sys
import urllib.error
import urllib.request

VALUES = 50


def call(base, method, path, token=None, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(base + path, data=data, method=method)
    if token:
        request.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(request) as answer:
            return json.load(answer)
    except urllib.error.HTTPError as error:
        sys.exit(f"setup: {method} {path}: {error.code} {error.read().decode(errors='replace')}")


def keypair(folder, name):
    path = os.path.join(folder, name + ".txt")
    if not os.path.exists(path):
        subprocess.run(["age-keygen", "-o", path], check=True, capture_output=True)
    public = subprocess.run(["age-keygen", "-y", path], check=True, capture_output=True, text=True)
    return public.stdout.strip()


def encrypt(text, recipients):
    args = ["age"]
    for r in recipients:
        args += ["-r", r]
    out = subprocess.run(args, input=text.encode(), check=True, capture_output=True).stdout
    return base64.b64encode(out).decode()


def names():
    return [f"VALUE_{i:02d}" for i in range(1, VALUES + 1)]


def lua_string(text):
    return json.dumps(text)  # a JSON string of ASCII is a valid Lua string literal


def main():
    work, slots, relays = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    keys = os.path.join(work, "keys")
    os.makedirs(keys, exist_ok=True)
    reader = keypair(keys, "reader")
    owners = [keypair(keys, f"a{i}") for i in range(slots)]
    mates = [keypair(keys, f"b{i}") for i in range(slots)]

    def secret(i, tag):
        return f"postgres://user:secret-{tag}-{i}@db.internal:5432/app"

    read_values = [encrypt(secret(i, "r"), [reader]) for i in range(VALUES)]
    solo = [[encrypt(secret(i, f"s{s}"), [owners[s]]) for i in range(VALUES)] for s in range(slots)]
    pair = [[encrypt(secret(i, f"p{s}"), [owners[s], mates[s]]) for i in range(VALUES)]
            for s in range(slots)]

    for spec in relays:
        label, base = spec.split("=", 1)
        folder = os.path.join(work, label)
        os.makedirs(folder, exist_ok=True)

        def register(email, public_key):
            answer = call(base, "POST", "/people", body={"email": email, "public_key": public_key})
            return answer["token"], answer["person"]["id"]

        def new_project(token, values):
            project = call(base, "POST", "/projects", token, {"name": "bench"})["project"]["id"]
            version = 1
            for name, ciphertext in zip(names(), values):
                version = call(base, "PUT", f"/projects/{project}/keys/{name}", token,
                               {"ciphertext": ciphertext, "expected_version": version})["encryption_version"]
            return project

        token, _ = register("reader@bench.example", reader)
        project = new_project(token, read_values)
        with open(os.path.join(folder, "read.env"), "w") as out:
            out.write(f"TOKEN={token}\nPROJECT={project}\n")

        for s in range(slots):
            token_a, _ = register(f"a{s}@bench.example", owners[s])
            token_b, person_b = register(f"b{s}@bench.example", mates[s])
            team = call(base, "GET", "/teams", token_a)["teams"][0]["id"]
            link = call(base, "POST", f"/teams/{team}/invites", token_a,
                        {"email": f"b{s}@bench.example"})["link"]
            call(base, "POST", "/invitations/accept", token_b, {"token": link.rsplit("/", 1)[1]})
            project = new_project(token_a, solo[s])
            with open(os.path.join(folder, f"slot{s}.lua"), "w") as out:
                out.write("return {\n")
                out.write(f"  token = {lua_string(token_a)},\n")
                out.write(f"  project = {lua_string(project)},\n")
                out.write(f"  mate = {lua_string(person_b)},\n")
                out.write("  names = {" + ", ".join(lua_string(n) for n in names()) + "},\n")
                out.write("  solo = {" + ", ".join(lua_string(c) for c in solo[s]) + "},\n")
                out.write("  pair = {" + ", ".join(lua_string(c) for c in pair[s]) + "},\n")
                out.write("}\n")


if __name__ == "__main__":
    main()
