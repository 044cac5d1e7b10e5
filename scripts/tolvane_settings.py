"""The service's settings for the helper scripts: a variable of the environment, else of the
.env file in the working directory (NAME=VALUE lines, an optional "export ", quotes around the
value), as the service itself reads them."""
import os


def setting(name):
    value = os.environ.get(name)
    if value:
        return value
    try:
        with open(".env", encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        return ""
    found = ""
    for line in lines:
        line = line.strip()
        if line.startswith("export "):
            line = line[len("export "):].lstrip()
        key, eq, value = line.partition("=")
        if not eq or key.strip() != name:
            continue
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
            value = value[1:-1]
        elif " #" in value:
            value = value[:value.index(" #")].rstrip()
        found = value  # a later line wins, as in the service
    return found
