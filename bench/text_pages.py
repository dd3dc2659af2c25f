# Text-like A4 pages at 300 dpi (2480 x 3508, 1 bit): bands of glyph-like bytes on white, page p
# drawn from seed p, written as DIR/p0.pbm ... DIR/p{COUNT-1}.pbm.
#   python3 bench/text_pages.py DIR COUNT
import random, sys
work, count = sys.argv[1], int(sys.argv[2])
w, h = 2480, 3508
rb = (w + 7) // 8
for p in range(count):
    rnd = random.Random(p)
    blank = bytes(rb)
    rows = [blank] * h
    y = 200
    while y + 30 < h - 200:
        line = bytearray(rb)
        for x in range(25, rb - 25):
            if rnd.random() < 0.55: line[x] = rnd.choice((0x3C, 0x7E, 0x18, 0xFF, 0x66, 0xC3))
        for gy in range(30):
            rows[y + gy] = bytes(line) if rnd.random() < 0.8 else blank
        y += 50
    with open(f"{work}/p{p}.pbm", "wb") as f:
        f.write(b"P4\n%d %d\n" % (w, h))
        for r in rows: f.write(r)
