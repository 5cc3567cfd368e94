"""The configuration of a private D-Bus session bus for tests.

It lists no service folders, so nothing is ever activated on the bus: a service is there only while
the test runs the program that provides it.
"""

_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>{listen}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def session_bus_config(listen):
    """The configuration file's text for a bus listening on `listen` ("unix:path=...", "unix:dir=...")."""
    return _CONFIG.format(listen=listen)
