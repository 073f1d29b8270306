#!/usr/bin/env python3
"""Fails unless the Windows program carries its manifest and version.

Reads the resource section with OBJDUMP and checks what Windows reads
before the program runs: the manifest (Windows 10 and 11 as supported
systems, paths beyond 260 characters, per-monitor DPI awareness version 2,
common controls 6) and the version resource's strings, which must be the
ones the build was given.

Usage: check_resources.py OBJDUMP PROGRAM.exe NAME=VALUE...
  (NAME a string of the version resource: CompanyName, LegalCopyright, ...)
"""
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
WS2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
WS2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"


def resource_bytes(objdump, program):
    dump = subprocess.run([objdump, "-s", "-j", ".rsrc", program], capture_output=True, text=True, check=True).stdout
    data = bytearray()
    for line in dump.splitlines():
        m = re.match(r"^ [0-9a-f]+ ((?:[0-9a-f]{2,8} ){1,4})", line)
        if m:
            for word in m.group(1).split():
                data += bytes.fromhex(word)
    return bytes(data)


def manifest_checks(data):
    start, end = data.find(b"<?xml"), data.find(b"</assembly>")
    if start < 0 or end < 0:
        return ["no manifest in the resources"]
    root = ET.fromstring(data[start:end + len(b"</assembly>")])
    problems = []
    oses = [e.get("Id") for e in root.iter(COMPAT + "supportedOS")]
    if WINDOWS_10_AND_11 not in oses:
        problems.append("Windows 10 and 11 are not among the supported systems: %s" % oses)
    settings = {e.tag: (e.text or "").strip() for e in root.iter() if e.tag.startswith(("{http://schemas.microsoft.com/SMI/"))}
    if settings.get(WS2016 + "longPathAware") != "true":
        problems.append("not long-path aware: %s" % settings)
    if not settings.get(WS2016 + "dpiAwareness", "").startswith("PerMonitorV2"):
        problems.append("not per-monitor (v2) DPI aware: %s" % settings)
    if settings.get(WS2005 + "dpiAware") != "true/pm":
        problems.append("no per-monitor fallback for older systems: %s" % settings)
    controls = [e for e in root.iter(ASM_V1 + "assemblyIdentity")
                if e.get("name") == "Microsoft.Windows.Common-Controls" and e.get("version") == "6.0.0.0"]
    if not controls:
        problems.append("no dependency on common controls 6")
    levels = [e.get("level") for e in root.iter(ASM_V3 + "requestedExecutionLevel")]
    if levels != ["asInvoker"]:
        problems.append("execution level %s, not asInvoker" % levels)
    return problems


def version_checks(data, wanted):
    problems = []
    for offset in (0, 1):
        text = data[offset:len(data) - (len(data) - offset) % 2].decode("utf-16-le", errors="replace")
        found = dict(re.findall(r"(\w+)\x00+([^\x00]+)\x00", text))
        if all(name in found for name in wanted):
            break
    for name, value in wanted.items():
        if found.get(name) != value:
            problems.append("version string %s is %r, not %r" % (name, found.get(name), value))
    return problems


def main():
    objdump, program, *pairs = sys.argv[1:]
    wanted = dict(p.split("=", 1) for p in pairs)
    data = resource_bytes(objdump, program)
    problems = manifest_checks(data) + version_checks(data, wanted)
    for p in problems:
        print("FAIL:", p, file=sys.stderr)
    if not problems:
        print("manifest and version resource: ok")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
