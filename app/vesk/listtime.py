"""The times a list gives: local times, YYYY-MM-DD HH:MM:SS, of the zone
its writer was in. A list names that zone in a comment line, so that a
reader in another zone (a disk carried abroad, a run with another TZ) reads
its times as they were written; a list without one is read in the reader's
own zone. Two times a second apart are the same time: FAT keeps a file's
time to two seconds."""
import os
import time

# Made once at their first need: the zone local times are in, and the
# modification times already formatted (a directory's files share few).
local_zone_found = False
local_zone_name = None
stamps = {}             # modification time -> its formatted text, in the zone in force
STAMP_CACHE_SIZE = 1024
zones_told = {}         # zone a list names -> readable_zone() of it (the zone folder stays)

# Where the system keeps its zones (TZDIR may name another place).
ZONE_FOLDER = "/usr/share/zoneinfo"
# Zones every C library knows without a zone file.
ZONES_WITHOUT_FILE = ("UTC", "GMT")
# The bytes a zone name or a POSIX TZ rule is written with.
ZONE_CHARACTERS = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_+-/<>,.:")

# Two times this many seconds apart or less are the same time.
SAME_TIME_SECONDS = 1


def format_time(seconds):
    """Local time as YYYY-MM-DD HH:MM:SS, and the weekday (Monday: 0)."""
    tm = time.localtime(seconds)
    return b"%04d-%02d-%02d %02d:%02d:%02d" % tuple(tm[:6]), tm.tm_wday


def file_stamp(mtime):
    stamp = stamps.get(mtime)
    if stamp is None:
        if len(stamps) >= STAMP_CACHE_SIZE:
            stamps.clear()
        stamp = stamps[mtime] = format_time(mtime)[0]
    return stamp


def zone_folder():
    return os.environ.get("TZDIR") or ZONE_FOLDER


def readable_zone(zone):
    """The zone a list names (bytes) as a TZ setting this system reads as
    the writer's did: a zone name of its zone folder, or a POSIX TZ rule
    ("CET-1CEST,M3.5.0,M10.5.0/3"); None for anything else (the list's
    times are then read in the local zone). Told once per zone in a run:
    the lists of a tree name the same zone, and each answer costs a status
    call of the zone's file."""
    if zone not in zones_told:
        zones_told[zone] = zone_setting(zone)
    return zones_told[zone]


def zone_setting(zone):
    """readable_zone() of a zone not told yet."""
    if not zone or not set(zone) <= ZONE_CHARACTERS or zone.startswith(b"/") or b".." in zone:
        return None
    name = zone.decode("ascii")
    if name in ZONES_WITHOUT_FILE or posix_rule(name):
        return name
    return name if os.path.isfile(os.path.join(zone_folder(), name)) else None


def posix_rule(name):
    """Whether name is a POSIX TZ rule: a zone's letters (three or more,
    or any in <>), then its offset from UTC."""
    if name.startswith("<"):
        rest = name.partition(">")[2]
    else:
        letters = len(name) - len(name.lstrip("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"))
        rest = name[letters:] if letters >= 3 else ""
    return rest.lstrip("+-")[:1].isdigit()


def local_zone():
    """The name of the zone local times are in (bytes): TZ, or the zone
    the system is set to; None when it cannot be told."""
    global local_zone_found, local_zone_name
    if not local_zone_found:
        local_zone_found = True
        local_zone_name = find_local_zone()
    return local_zone_name


def find_local_zone():
    setting = os.environ.get("TZ")
    if setting is not None:
        setting = setting[1:] if setting.startswith(":") else setting
        if not setting:
            return b"UTC"   # an empty TZ is UTC
        if not setting.startswith("/"):
            return os.fsencode(setting) if readable_zone(os.fsencode(setting)) else None
        path = setting
    else:
        path = "/etc/localtime"
    # A zone file is named by its place in the zone folder.
    target = os.path.realpath(path)
    folder = os.path.realpath(zone_folder()) + "/"
    name = target[len(folder):] if target.startswith(folder) else None
    if name is None and setting is None:
        try:
            with open("/etc/timezone", "rb") as f:     # where the system names its zone beside a copied file
                name = f.readline().strip().decode("ascii", "replace")
        except OSError:
            name = None
    if name and name.startswith("posix/"):
        name = name[len("posix/"):]     # the same zones
    return name.encode() if name and readable_zone(name.encode()) else None


class InZone:
    """with InZone(zone): times are formatted in zone (a TZ setting, see
    readable_zone()) instead of the local zone; None: the local zone. The
    local setting is back at the end."""

    def __init__(self, zone):
        self.zone = zone if zone is not None and zone.encode() != local_zone() else None
        self.saved = None

    def __enter__(self):
        if self.zone is not None:
            self.saved = os.environ.get("TZ")
            set_zone(self.zone)
        return self

    def __exit__(self, _exc_type, _exc, _tb):
        if self.zone is not None:
            set_zone(self.saved)


def set_zone(setting):
    if setting is None:
        os.environ.pop("TZ", None)
    else:
        os.environ["TZ"] = setting
    time.tzset()
    stamps.clear()      # formatted in the zone that was in force


def stamp_in_zone(mtime, zone):
    """mtime as YYYY-MM-DD HH:MM:SS in zone (None: the local zone)."""
    with InZone(zone):
        return file_stamp(mtime)


def same_time(listed, found):
    """Whether a time a list gives and a time found, both YYYY-MM-DD
    HH:MM:SS in one zone, are the same time: a second apart at most, as FAT
    keeps them. The first versions wrote the year's last two digits where
    the day belongs: such a day says nothing."""
    if listed == found:
        return True
    if listed[8:10] == listed[2:4]:
        listed = listed[:8] + found[8:10] + listed[10:]
    return abs(stamp_seconds(listed) - stamp_seconds(found)) <= SAME_TIME_SECONDS


def stamp_seconds(stamp):
    """The seconds of a YYYY-MM-DD HH:MM:SS from a fixed start, counted as
    the calendar does, in no zone."""
    year, month, day = int(stamp[0:4]), int(stamp[5:7]), int(stamp[8:10])
    # Days from the civil date: the year counted from March, so that the
    # leap day ends it.
    year -= month <= 2
    era_year = year % 400
    day_of_year = (153 * ((month + 9) % 12) + 2) // 5 + day - 1
    days = (year // 400) * 146097 + era_year * 365 + era_year // 4 - era_year // 100 + day_of_year
    return days * 86400 + int(stamp[11:13]) * 3600 + int(stamp[14:16]) * 60 + int(stamp[17:19])
