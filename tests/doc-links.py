"""Every relative link of the Markdown documents leads to a file that is
there and, where it names a heading, to a heading of that file, as GitHub
makes the anchors of headings.
usage: doc-links.py FILE..."""
import os
import re
import sys

FENCE = re.compile(r"^```.*?^```", re.M | re.S)
LINK = re.compile(r"\]\(([^()\s]+)\)")


def anchors(path):
    seen = {}
    for line in FENCE.sub("", open(path, encoding="utf-8").read()).splitlines():
        m = re.match(r"#+\s+(.*)", line)
        if not m:
            continue
        slug = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        yield slug if n == 0 else f"{slug}-{n}"


broken = []
checked = 0
for doc in sys.argv[1:]:
    text = FENCE.sub("", open(doc, encoding="utf-8").read())
    for target in LINK.findall(text):
        if re.match(r"[a-z]+:", target):
            continue
        checked += 1
        name, _, anchor = target.partition("#")
        path = os.path.normpath(os.path.join(os.path.dirname(doc), name)) if name else doc
        if not os.path.isfile(path):
            broken.append(f"{doc}: {target}: no file {path}")
        elif anchor and anchor not in set(anchors(path)):
            broken.append(f"{doc}: {target}: no heading #{anchor} in {path}")
print("\n".join(broken) or f"{checked} links, all resolve")
sys.exit(1 if broken else 0)
