#!/usr/bin/env python3
"""Writes a mariadb-dump-like script of about SIZE megabytes: a blob table (escaped binary
literals of 256 KiB) and a table of small rows in multi-row INSERTs of about 16 KiB.
Usage: sql_gen.py SIZE_MB OUT"""
import os, random, sys

size = int(float(sys.argv[1]) * 1e6)
out = open(sys.argv[2], "wb")
rnd = random.Random(1)
esc = {0: b"\\0", 10: b"\\n", 13: b"\\r", 26: b"\\Z", 34: b'\\"', 39: b"\\'", 92: b"\\\\"}
table = [esc.get(i, bytes([i])) for i in range(256)]
out.write(b"/*!40101 SET NAMES binary */;\n/*!40014 SET FOREIGN_KEY_CHECKS=0 */;\n"
          b"DROP TABLE IF EXISTS `blobs`;\nCREATE TABLE `blobs` (`id` int NOT NULL, `img` longblob, PRIMARY KEY (`id`));\n"
          b"DROP TABLE IF EXISTS `rows`;\nCREATE TABLE `rows` (`id` int NOT NULL, `hn` varchar(20), `d` datetime, `n` decimal(10,2), PRIMARY KEY (`id`));\n")
written = out.tell()
blob_part = size * 0.6
i = 0
chunk = os.urandom(1 << 18)
lit = b"".join(table[b] for b in chunk)
while written < blob_part:
    i += 1
    line = b"INSERT INTO `blobs` VALUES (%d,'" % i + lit + b"');\n"
    out.write(line)
    written += len(line)
r = 0
while written < size:
    parts = []
    n = 0
    while n < 16000:
        r += 1
        p = b"(%d,'HN%08d','2024-%02d-%02d 10:11:12',%d.%02d)" % (r, r, r % 12 + 1, r % 28 + 1, r % 99999, r % 100)
        parts.append(p)
        n += len(p) + 1
    line = b"INSERT INTO `rows` VALUES " + b",".join(parts) + b";\n"
    out.write(line)
    written += len(line)
out.close()
