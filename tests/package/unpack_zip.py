"""Unpacks the Windows zip into a fresh folder and checks what an examiner
gets before anything runs: exactly the expected files under one folder, plain
ASCII names, the Korean guide in code page 949 with CR LF and every setting in
it, the start script with its four named arguments, and in each .exe a
version resource that names the product and the zip's version and the
application manifest (asInvoker, the supported systems) read back from the
file's resource table.

    python3 unpack_zip.py ZIP DEST WIN32_BUILD_FOLDER

Prints the folder that holds the programs. Standard library only.
"""

import os
import re
import struct
import sys
import zipfile

GUIDE_MUST_NAME = (
    b"gradewell.exe <port> <dnsip> <dnsport> <option>", b"askwell.exe",
    b"GRADEWELL_BROWSER", b"GRADEWELL_SSH_CLIENT", b"GRADEWELL_DOMAIN", b"GRADEWELL_RECORD",
    b"GRADEWELL_EVIDENCE", b"GRADEWELL_DNS_SERVER", b"gradewell-record.csv",
    b"GRADEWELL_ROOM", b"gradewell-report.exe --watch gradewell-room.json",
    # A lab across PCs: what the DNS PC and the station PC must be given.
    b"/etc/default/dnsregd", b'DNSREGD_LINK="10.0.0.2 5300"', b'DNSREGD_ALLOW="-a 10.0.0.1"',
    b"dnsregd-update", b"nslookup ns.netlab.example", b"connect() error",
    b"8 station address not allowed", b"start-up check", b"GRADEWELL_RESOLVER_CHECK",
    b'DNSREGD_ALLOW="-a 10.0.0.1 -a 10.0.0.3"', b"--watch A.json B.json",
    # The start-up texts an upgrading examiner meets, and the web fallback.
    b"GRADEWELL_EVIDENCE must be on or off", b"grading record of version 1.0",
    b"another station is using it", b"no verdict from 1 to 4", b"-url",
)
# A Korean particle follows a Latin word without a blank ("off\xc0\xcc\xb8\xe9", not
# "off \xc0\xcc\xb8\xe9"): the particles, in code page 949, that must never stand alone.
PARTICLES = tuple(p.encode("cp949") for p in (
    "\uc774\uba74", "\uc774", "\uac00", "\uc740", "\ub294", "\uc744", "\ub97c", "\uc5d0", "\ub85c", "\uc73c\ub85c",
    "\uc640", "\uacfc", "\uc758", "\uc785\ub2c8\ub2e4"))
LATIN_THEN_PARTICLE = re.compile(rb"[A-Za-z0-9*\"'] (?:%s)(?=[ .,)\r])"
                                 % b"|".join(re.escape(p) for p in PARTICLES))
SCRIPT_MUST_HOLD = (
    b'set "PORT=', b'set "DNSIP=', b'set "DNSPORT=', b'set "OPTION=',
    b"gradewell.exe %PORT% %DNSIP% %DNSPORT% %OPTION%",
    # cd /d cannot enter a network share; pushd maps one to a drive letter.
    b'pushd "%~dp0"',
)
RT_MANIFEST = 24
# Windows 7, 8, 8.1, 10 and later, as a manifest's supportedOS entries name them.
SUPPORTED_OS = (
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
)
FIXED_FILE_INFO = struct.pack("<I", 0xFEEF04BD)


class Fault(Exception):
    pass


def utf16(text):
    return text.encode("utf-16-le")


def check_windows_text(name, data, charset):
    """CR LF line ends only, and text of charset throughout."""
    if b"\n" in data.replace(b"\r\n", b"") or b"\r" in data.replace(b"\r\n", b""):
        raise Fault("%s: a line end that is not CR LF" % name)
    try:
        data.decode(charset, "strict")
    except UnicodeDecodeError as e:
        raise Fault("%s: not %s text: %s" % (name, charset, e))


def string_value(exe, key):
    """The value of a StringFileInfo entry: the key in UTF-16, its zero, the
    padding to 32 bits, then the value up to its zero."""
    i = exe.find(utf16(key) + b"\0\0")
    if i < 0:
        return None
    j = i + len(utf16(key)) + 2
    j += (-j) % 4
    end = j
    while exe[end:end + 2] != b"\0\0":
        end += 2
    return exe[j:end].decode("utf-16-le")


def check_version_resource(name, exe, version):
    """VS_FIXEDFILEINFO's file and product versions, and the strings."""
    i = exe.find(FIXED_FILE_INFO)
    if i < 0:
        raise Fault("%s: no version resource" % name)
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<4I", exe, i + 8)
    parts = [int(p) for p in version.split(".")] + [0]
    want_ms, want_ls = (parts[0] << 16) | parts[1], (parts[2] << 16) | parts[3]
    if (file_ms, file_ls, product_ms, product_ls) != (want_ms, want_ls, want_ms, want_ls):
        raise Fault("%s: version resource holds %x.%x / %x.%x, not %s"
                    % (name, file_ms, file_ls, product_ms, product_ls, version))
    wanted = {"ProductName": "gradewell", "ProductVersion": version, "FileVersion": version,
              "OriginalFilename": name}
    for key, value in wanted.items():
        if string_value(exe, key) != value:
            raise Fault("%s: %s is %r, not %r" % (name, key, string_value(exe, key), value))
    if not string_value(exe, "FileDescription"):
        raise Fault("%s: no FileDescription" % name)


def resource(exe, type_id, name_id):
    """The bytes of one resource, found the way the loader finds it: the PE
    header, the section that holds the resource directory, then its three
    levels (type, name, language), the first language taken."""
    (pe,) = struct.unpack_from("<I", exe, 0x3C)
    if exe[pe:pe + 4] != b"PE\0\0":
        raise Fault("not a PE file")
    sections, optional_size = struct.unpack_from("<H12xH", exe, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", exe, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    rsrc_rva, rsrc_size = struct.unpack_from("<II", exe, directories + 2 * 8)
    if rsrc_size == 0:
        return None
    table = optional + optional_size

    def offset(rva):
        for i in range(sections):
            size, address, _raw_size, raw = struct.unpack_from("<IIII", exe, table + 40 * i + 8)
            if address <= rva < address + max(size, _raw_size):
                return rva - address + raw
        raise Fault("resource address %#x lies in no section" % rva)

    base = offset(rsrc_rva)

    def entry(directory, wanted):
        named, numbered = struct.unpack_from("<HH", exe, base + directory + 12)
        for i in range(named + numbered):
            ident, target = struct.unpack_from("<II", exe, base + directory + 16 + 8 * i)
            if wanted is None or (not ident & 0x80000000 and ident == wanted):
                return target
        return None

    level = 0
    for wanted in (type_id, name_id, None):
        target = entry(level, wanted)
        if target is None:
            return None
        level = target & 0x7FFFFFFF
        if not target & 0x80000000:
            break
    data_rva, size = struct.unpack_from("<II", exe, base + level)
    start = offset(data_rva)
    return exe[start:start + size]


def check_manifest(name, exe):
    """The application manifest, resource 1 of type RT_MANIFEST: Windows runs
    the program as the user who starts it and without file virtualization,
    so a grading record under Program Files fails instead of going to the
    user's VirtualStore."""
    manifest = resource(exe, RT_MANIFEST, 1)
    if manifest is None:
        raise Fault("%s: no application manifest" % name)
    text = manifest.decode("utf-8")
    if not re.search(r'<requestedExecutionLevel\s+level="asInvoker"', text):
        raise Fault("%s: its manifest requests no asInvoker execution level" % name)
    missing = [os_id for os_id in SUPPORTED_OS if 'Id="%s"' % os_id not in text]
    if missing:
        raise Fault("%s: its manifest lacks the supportedOS entries %s" % (name, missing))


def unpack(zip_path, dest, build_dir):
    m = re.fullmatch(r"gradewell-(\d+\.\d+\.\d+)-win32\.zip", os.path.basename(zip_path))
    if not m:
        raise Fault("%s: not named gradewell-VERSION-win32.zip" % zip_path)
    version = m.group(1)
    top = "gradewell-%s-win32" % version
    programs = ["gradewell.exe", "askwell.exe"]
    if os.path.exists(os.path.join(build_dir, "gradewell-report.exe")):
        programs.append("gradewell-report.exe")
    expected = sorted(programs + ["README-ko.txt", "start-station.cmd", "LICENSE.txt"])

    with zipfile.ZipFile(zip_path) as z:
        names = [n for n in z.namelist() if not n.endswith("/")]
        for n in names:
            if not n.isascii():
                raise Fault("%r: a file name that is not ASCII" % n)
        got = sorted(n[len(top) + 1:] if n.startswith(top + "/") else "(outside) " + n
                     for n in names)
        if got != expected:
            raise Fault("the zip holds %r, not %r" % (got, expected))
        if os.path.exists(dest) and os.listdir(dest):
            raise Fault("%s is not a fresh folder" % dest)
        z.extractall(dest)

    folder = os.path.join(dest, top)

    def read(name):
        with open(os.path.join(folder, name), "rb") as f:
            return f.read()

    guide = read("README-ko.txt")
    check_windows_text("README-ko.txt", guide, "cp949")
    if not any(0xA1 <= b for b in guide):
        raise Fault("README-ko.txt holds no Korean text")
    for want in GUIDE_MUST_NAME:
        if want not in guide:
            raise Fault("README-ko.txt does not name %r" % want)
    for line in guide.split(b"\r\n"):
        found = LATIN_THEN_PARTICLE.search(line)
        if found:
            raise Fault("README-ko.txt has a blank before a particle: %r"
                        % line.decode("cp949", "replace"))
    if version.encode() not in guide.split(b"\r\n", 1)[0]:
        raise Fault("README-ko.txt's first line does not name version %s" % version)
    script = read("start-station.cmd")
    check_windows_text("start-station.cmd", script, "cp949")
    for want in SCRIPT_MUST_HOLD:
        if want not in script:
            raise Fault("start-station.cmd lacks %r" % want)
    licence = read("LICENSE.txt")
    check_windows_text("LICENSE.txt", licence, "ascii")
    if not licence.startswith(b"MIT License"):
        raise Fault("LICENSE.txt is not the MIT licence")
    for name in programs:
        check_version_resource(name, read(name), version)
        check_manifest(name, read(name))
    return folder


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: unpack_zip.py ZIP DEST WIN32_BUILD_FOLDER\n")
        return 2
    try:
        print(unpack(argv[1], argv[2], argv[3]))
    except Fault as e:
        sys.stderr.write("unpack_zip: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
