#!/usr/bin/python3
"""Reads a ZIP archive with Python's zipfile, as a user's unzip would, and prints what the tests check
as one JSON object: every entry (name, sizes, CRC, whether a data descriptor follows it, deflated),
whether every CRC holds, whether the archive ends with a ZIP64 end record, and the text of the entry
named by --text (or null; "hex" holds its bytes when they are not UTF-8)."""
import argparse
import json
import sys
import zipfile


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("archive")
    ap.add_argument("--text", default="")
    ap.add_argument("--brief", action="store_true", help="leave the entries out, only count them")
    a = ap.parse_args()
    with open(a.archive, "rb") as f:
        data = f.read()
    out = {"zip64": data.rfind(b"PK\x06\x06") >= 0 and data.rfind(b"PK\x06\x07") >= 0}
    try:
        with zipfile.ZipFile(a.archive) as z:
            infos = z.infolist()
            out["count"] = len(infos)
            out["bad"] = z.testzip()  # the first entry whose CRC or data is wrong, else null
            if not a.brief:
                out["entries"] = [{"name": i.filename, "size": i.file_size, "crc": i.CRC,
                                   "descriptor": bool(i.flag_bits & 0x08),
                                   "deflated": i.compress_type == zipfile.ZIP_DEFLATED} for i in infos]
            out["text"] = None
            if a.text and a.text in z.namelist():
                body = z.read(a.text)
                try:
                    out["text"] = body.decode("utf-8")
                except UnicodeDecodeError:
                    out["hex"] = body.hex()
    except zipfile.BadZipFile as e:
        out["error"] = str(e)
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
