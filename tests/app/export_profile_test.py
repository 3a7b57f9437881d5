#!/usr/bin/env python3
"""`velmora export-profile` read back with plistlib: the keys Apple's schema gives a
configuration profile and its com.apple.airprint payload, with their types; identifiers and
UUIDs that stay the same from run to run; and a profile that changes only in its printers
when the printers change.

    export_profile_test.py VELMORA_EXE
"""
import os
import plistlib
import re
import shutil
import subprocess
import sys
import tempfile

VELMORA = os.path.abspath(sys.argv[1])
WORK = tempfile.mkdtemp(prefix='velmora-profile-')
# The runtime folder holds the instance socket, whose path must stay short.
RUNTIME = tempfile.mkdtemp(prefix='vr-', dir='/tmp')
os.chmod(RUNTIME, 0o700)
ENV = dict(os.environ, VELMORA_HOME=os.path.join(WORK, 'program'), HOME=os.path.join(WORK, 'user'),
           XDG_RUNTIME_DIR=RUNTIME, XDG_DOCUMENTS_DIR=os.path.join(WORK, 'user', 'Documents'),
           CUPS_SERVER='127.0.0.1:1', AVAHI_COMPAT_NOWARN='1')
UUID = re.compile(r'^[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$')
failures = []


def velmora(*args):
    """Runs a command on the files (no instance runs): its exit status and output."""
    done = subprocess.run([VELMORA, *args], env=ENV, cwd=WORK, capture_output=True, text=True,
                          timeout=60)
    return done.returncode, done.stdout + done.stderr


def check(what, condition, detail=''):
    print(('ok: ' if condition else 'FAIL: ') + what + ('' if condition else ' ' + str(detail)))
    if not condition:
        failures.append(what)


def export(name, *options):
    """Writes the profile with --out (a path relative to the working folder) and reads it."""
    status, output = velmora('export-profile', '--host', '192.0.2.7', '--out', name, *options)
    check('export-profile --out %s' % name, status == 0, output)
    with open(os.path.join(WORK, name), 'rb') as f:
        return f.read()


def check_schema(profile, paths):
    """The keys and types of the profile and its payload; the printers' resource paths."""
    top_types = {'PayloadContent': list, 'PayloadDisplayName': str, 'PayloadIdentifier': str,
                 'PayloadType': str, 'PayloadUUID': str, 'PayloadVersion': int}
    for key, kind in top_types.items():
        check('profile %s is %s' % (key, kind.__name__), type(profile.get(key)) is kind, profile)
    check('profile type', profile['PayloadType'] == 'Configuration')
    check('profile version', profile['PayloadVersion'] == 1)
    check('profile UUID is a version 5 UUID', UUID.match(profile['PayloadUUID']) is not None)
    check('one payload', len(profile['PayloadContent']) == 1)
    payload = profile['PayloadContent'][0]
    payload_types = dict(top_types, AirPrint=list)
    del payload_types['PayloadContent']
    for key, kind in payload_types.items():
        check('payload %s is %s' % (key, kind.__name__), type(payload.get(key)) is kind, payload)
    check('payload type', payload['PayloadType'] == 'com.apple.airprint')
    check('payload version', payload['PayloadVersion'] == 1)
    check('payload UUID is a version 5 UUID', UUID.match(payload['PayloadUUID']) is not None)
    check('payload identifier within the profile\'s',
          payload['PayloadIdentifier'].startswith(profile['PayloadIdentifier'] + '.'))
    check('UUIDs differ', payload['PayloadUUID'] != profile['PayloadUUID'])
    printers = payload['AirPrint']
    item_types = {'IPAddress': str, 'ResourcePath': str, 'Port': int, 'ForceTLS': bool}
    for item in printers:
        check('printer keys', sorted(item) == sorted(item_types), item)
        for key, kind in item_types.items():
            check('printer %s is %s' % (key, kind.__name__), type(item.get(key)) is kind, item)
        check('printer at the given address and port',
              item['IPAddress'] == '192.0.2.7' and item['Port'] == 8868, item)
        check('printer forces TLS', item['ForceTLS'] is True, item)
    check('printers are the shared ones', [p['ResourcePath'] for p in printers] == paths, printers)
    return payload


try:
    os.makedirs(os.path.join(WORK, 'user', 'Documents'))
    for folder in ('scans', 'invoices'):
        os.makedirs(os.path.join(WORK, folder))
    status, output = velmora('add-folder', os.path.join(WORK, 'scans'))
    check('add-folder', status == 0, output)

    first = export('first.mobileconfig')
    second = export('second.mobileconfig')
    check('two runs write the same bytes', first == second)
    status, printed = velmora('export-profile', '--host', '192.0.2.7')
    check('without --out the profile is printed', status == 0 and printed.encode() == first)
    one = plistlib.loads(first)
    check_schema(one, ['ipp/print/save-in-folder_scans'])

    # Another printer, then one withheld: only the printer list changes.
    status, output = velmora('add-folder', os.path.join(WORK, 'invoices'))
    check('add-folder', status == 0, output)
    two = plistlib.loads(export('two.mobileconfig'))
    check_schema(two, ['ipp/print/save-in-folder_scans', 'ipp/print/save-in-folder_invoices'])
    status, output = velmora('disable', 'Save in Folder "scans"')
    check('disable', status == 0, output)
    withheld = plistlib.loads(export('withheld.mobileconfig'))
    check_schema(withheld, ['ipp/print/save-in-folder_invoices'])
    for other in (two, withheld):
        a, b = dict(one), dict(other)
        pa, pb = dict(a.pop('PayloadContent')[0]), dict(b.pop('PayloadContent')[0])
        pa.pop('AirPrint')
        pb.pop('AirPrint')
        check('everything but the printers stays the same', a == b and pa == pb, (a, b, pa, pb))

    status, output = velmora('export-profile', '--out', os.path.join(WORK, 'no', 'such', 'x'))
    check('an unwritable --out fails with the reason', status == 1 and 'can\'t write' in output,
          output)
    status, output = velmora('disable', 'Save in Folder "invoices"')
    status, output = velmora('export-profile', '--host', '192.0.2.7')
    check('nothing shared is refused', status == 1 and 'No printer is shared' in output, output)
finally:
    shutil.rmtree(WORK, ignore_errors=True)
    shutil.rmtree(RUNTIME, ignore_errors=True)

print('%d failure(s)' % len(failures) if failures else 'all passed')
sys.exit(1 if failures else 0)
