#!/usr/bin/env python3
"""Writes the extension trees the side-by-side benchmarks update between.

  gen_release.py SAMPLE OUT
  gen_release.py --deep SAMPLE OUT
  gen_release.py --delta SAMPLE OUT    (the releases of the delta benchmark: delta_trees)

SAMPLE is examples/morvika-extension (its manifest carries the extension's key). OUT gets:
  old/morvika-extension      version 1.0.0, the installed copy
  new/morvika-extension      version 1.1.0, every file's content different from old's
  common/morvika-extension   version 1.1.0, the same as old but for the manifest, the build
                             record and one file in fifty
Each tree holds about 2,000 files and 68 MiB: script and style text that deflates to about
half, and four large random blobs that a zip stores. With --deep, OUT gets old/ and new/ of
the same content spread as a vendored tree is: 1,967 files in 1,273 folders, up to six deep.
"""
import json
import os
import random
import shutil
import sys

TEXT_FILES = 1990
TEXT_BYTES = 20_000
BLOBS = 4
BLOB_BYTES = 7 * 1024 * 1024

WORDS = ("const let var function return if else for while await async import export "
         "default class extends this new null true false undefined typeof instanceof "
         "chrome runtime storage local sync tabs query message sendMessage onMessage "
         "addListener document querySelector element style width height color margin").split()


def text(rng, n):
    out = []
    size = 0
    while size < n:
        r = rng.random()
        if r < 0.55:
            w = rng.choice(WORDS)
        elif r < 0.85:
            w = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz_") for _ in range(rng.randint(3, 9)))
        else:
            w = str(rng.randint(0, 1 << 20))
        out.append(w)
        size += len(w) + 1
        if rng.random() < 0.08:
            out.append(";\n")
    return (" ".join(out))[:n] + "\n"


def flat_layout():
    return [os.path.join("lib", f"m{i // 100:02d}", f"part{i:04d}.{'js' if i % 3 else 'css'}")
            for i in range(TEXT_FILES)]


def tree(sample, dest, version, seed, keep_from=None, change_every=0, layout=None):
    rng = random.Random(seed)
    root = os.path.join(dest, "morvika-extension")
    shutil.rmtree(root, ignore_errors=True)
    shutil.copytree(sample, root)
    for name in ("manifest.json", "sw-build.json"):
        path = os.path.join(root, name)
        with open(path) as f:
            doc = json.load(f)
        doc["version"] = version
        with open(path, "w") as f:
            json.dump(doc, f, indent=2)
            f.write("\n")
    for i, rel in enumerate(layout or flat_layout()):
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if keep_from and (change_every == 0 or i % change_every):
            shutil.copyfile(os.path.join(keep_from, rel), path)
        else:
            with open(path, "w") as f:
                f.write(text(rng, TEXT_BYTES))
    for i in range(BLOBS):
        rel = os.path.join("assets", f"blob{i}.bin")
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if keep_from:
            shutil.copyfile(os.path.join(keep_from, rel), path)
        else:
            with open(path, "wb") as f:
                f.write(rng.randbytes(BLOB_BYTES))
    return root


DEEP_FOLDERS = 1272  # below the root, besides "assets"
DEEP_DEPTH = 6
DEEP_TEXT_FILES = 1957  # with the sample's six files and the blobs, 1,967


def deep_layout():
    """Text file paths of a vendored tree: folders hung on random earlier folders (so the
    tree bushes out near the top and runs six deep below), each holding at least one file."""
    rng = random.Random(7)
    folders = [("lib", 1)]
    while len(folders) < DEEP_FOLDERS:
        parent, depth = rng.choice(folders)
        if depth < DEEP_DEPTH:
            folders.append((os.path.join(parent, f"d{len(folders):04d}"), depth + 1))
    homes = [f for f, _ in folders]
    homes += [rng.choice(folders)[0] for _ in range(DEEP_TEXT_FILES - len(homes))]
    return [os.path.join(d, f"part{i:04d}.{'js' if i % 3 else 'css'}")
            for i, d in enumerate(homes)]


def deep_trees(sample, out):
    layout = deep_layout()
    tree(sample, os.path.join(out, "old"), "1.0.0", 1, layout=layout)
    tree(sample, os.path.join(out, "new"), "1.1.0", 2, layout=layout)


def edit_every(root, every):
    """Changes a few bytes in the middle of every every-th text file of root."""
    for i in range(0, TEXT_FILES, every):
        rel = os.path.join("lib", f"m{i // 100:02d}", f"part{i:04d}.{'js' if i % 3 else 'css'}")
        path = os.path.join(root, rel)
        with open(path) as f:
            data = f.read()
        mid = len(data) // 2
        with open(path, "w") as f:
            f.write(data[:mid] + "/*fix*/" + data[mid + 7:])


def delta_trees(sample, out):
    """The releases of the delta benchmark, under out:
      older/morvika-extension  1.0.0
      prev/morvika-extension   1.1.0, one file in fifty of older rewritten
      one/morvika-extension    1.2.0, one file in fifty of prev changed by a few bytes
      all/morvika-extension    1.2.0, every file different from prev
    """
    older = tree(sample, os.path.join(out, "older"), "1.0.0", 11)
    prev = tree(sample, os.path.join(out, "prev"), "1.1.0", 12, keep_from=older, change_every=50)
    one = tree(sample, os.path.join(out, "one"), "1.2.0", 13, keep_from=prev, change_every=0)
    edit_every(one, 50)
    tree(sample, os.path.join(out, "all"), "1.2.0", 14)


def main():
    if sys.argv[1] in ("--deep", "--delta"):
        (deep_trees if sys.argv[1] == "--deep" else delta_trees)(sys.argv[2], sys.argv[3])
        return
    sample, out = sys.argv[1], sys.argv[2]
    old = tree(sample, os.path.join(out, "old"), "1.0.0", 1)
    tree(sample, os.path.join(out, "new"), "1.1.0", 2)
    tree(sample, os.path.join(out, "common"), "1.1.0", 3, keep_from=old, change_every=50)


if __name__ == "__main__":
    main()
