"""What the build-time generators share."""
import os


def write_if_changed(path, text):
    """Writes text to path in one step, and not at all when the file holds it
    already (an unchanged output must not make the build recompile)."""
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)
