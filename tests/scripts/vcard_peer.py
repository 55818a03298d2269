#!/usr/bin/env python3
"""python3-vobject's side of the vCard round trips.

  vcard_peer.py write N CARDS.vcf EXPECT.tsv
      N vCard 3.0 cards with Chinese names (every tenth without FN, so the
      name comes from N), and what each card holds.
  vcard_peer.py read CARDS.vcf EXPECT.tsv AGAIN.vcf
      reads a GB2312 vCard 2.1 file, says what each card holds, and writes
      the same cards again as vCard 3.0.

A TSV line: name, SIP, office, private, mobile, other, e-mail, group.
"""
import sys

import vobject

SURNAMES = "张王李赵刘陈杨黄周吴"
GIVEN = "伟芳娜敏静丽强磊军洋"
FIELDS = ("sip", "work", "home", "cell", "other")


def name(i):
    return (SURNAMES[i % 10], GIVEN[i // 10 % 10] + GIVEN[i // 100 % 10] + " %d" % i)


def write(count, cards_path, expect_path):
    cards, expect = [], []
    for i in range(count):
        family, given = name(i)
        card = vobject.vCard()
        card.add("n").value = vobject.vcard.Name(family=family, given=given)
        card.add("fn").value = family + given
        numbers = {"sip": "%d" % (1000 + i), "cell": "+86 138 %04d %04d" % (i, i), "work": "+86 10 %08d" % i}
        for kind, number in numbers.items():
            tel = card.add("tel")
            tel.value = number
            tel.type_param = kind.upper() if kind != "cell" else "cell"
        card.add("email").value = "u%d@example.com" % i
        card.email.type_param = "INTERNET"
        card.add("groupname").value = "组 %d" % (i % 7)
        text = card.serialize()
        if i % 10 == 0:
            text = "".join(line + "\r\n" for line in text.split("\r\n") if line and not line.startswith("FN"))
        cards.append(text)
        expect.append([family + given, numbers["sip"], numbers["work"], "", numbers["cell"], "",
                       "u%d@example.com" % i, "组 %d" % (i % 7)])
    with open(cards_path, "w", encoding="utf-8", newline="") as f:
        f.write("".join(cards))
    write_tsv(expect_path, expect)


def write_tsv(path, rows):
    with open(path, "w", encoding="utf-8") as f:
        for row in rows:
            f.write("\t".join(row) + "\n")


def read(cards_path, expect_path, again_path):
    with open(cards_path, encoding="gb2312") as f:
        text = f.read()
    rows, again = [], []
    for card in vobject.readComponents(text):
        numbers = dict.fromkeys(FIELDS, "")
        for tel in card.contents.get("tel", []):
            kinds = [p.lower() for p in tel.singletonparams]
            kind = next(k for k in FIELDS if k in kinds)
            numbers[kind] = tel.value
        def value(key):
            items = card.contents.get(key, [])
            return items[0].value if items else ""
        rows.append([value("fn"), numbers["sip"], numbers["work"], numbers["home"], numbers["cell"],
                     numbers["other"], value("email"), value("groupname")])

        out = vobject.vCard()
        out.add("fn").value = value("fn")
        out.add("n").value = vobject.vcard.Name(family=value("fn"))
        for kind in FIELDS:
            if numbers[kind]:
                tel = out.add("tel")
                tel.value = numbers[kind]
                tel.type_param = kind.upper()
        for key in ("email", "displayname", "servername", "ringfile", "groupname"):
            if value(key):
                out.add(key).value = value(key)
        again.append(out.serialize())
    write_tsv(expect_path, rows)
    with open(again_path, "w", encoding="utf-8", newline="") as f:
        f.write("".join(again))


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    else:
        read(sys.argv[2], sys.argv[3], sys.argv[4])
