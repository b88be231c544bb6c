"""The tray icon against a stand-in desktop panel on the session bus: its title, its menu,
"Open Qelm" and "Quit Qelm"; the icon's own window where no panel takes it; and a desktop without
the tray library."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Desktop, wait_until  # noqa: E402

import dbus  # noqa: E402

ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
APP_ID = "org.qelm.launcher"


def menu_items(layout):
    """{label: id} of a dbusmenu layout (id, properties, children)."""
    out = {}
    _, _, children = layout
    for child in children:
        cid, props, _ = child
        if "label" in props:
            out[str(props["label"])] = int(cid)
    return out


class TrayTest(unittest.TestCase):
    def test_menu_opens_and_quits(self):
        with Desktop("tray", tray_host=True) as d:
            bus = dbus.bus.BusConnection(d.env["DBUS_SESSION_BUS_ADDRESS"])
            launcher = d.launch("--minimized")
            owner, path = wait_until(d.tray_items, what="the tray item")[0]
            item = bus.get_object(owner, path)
            props = item.GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
            self.assertEqual((str(props["Id"]), str(props["Title"])), (APP_ID, "Qelm Client"))
            self.assertEqual(str(props["Status"]), "Active")
            icon = os.path.join(str(props["IconThemePath"]), str(props["IconName"]) + ".png")
            self.assertTrue(os.path.isfile(icon), icon)

            menu = bus.get_object(owner, str(props["Menu"]))
            _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
            items = menu_items(layout)
            self.assertEqual(list(items), ["Open Qelm", "Quit Qelm"])

            self.assertTrue(d.settled())
            self.assertFalse(d.main_window_visible())
            menu.Event(items["Open Qelm"], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                       dbus_interface=MENU)
            wait_until(d.main_window_visible, what="the window opened from the tray")

            menu.Event(items["Quit Qelm"], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                       dbus_interface=MENU)
            self.assertEqual(launcher.wait(timeout=30), 0)
            bus.close()

    def test_icon_window_without_a_tray_host(self):
        """Without a tray host the library shows the icon in a window of its own (an XEmbed plug): it
        carries the application's class, as the launcher's other windows do."""
        with Desktop("tray-window") as d:
            launcher = d.launch("--minimized")

            def classes():
                """{window: (has _XEMBED_INFO, the WM_CLASS texts)} of every window that has a class."""
                tree = d.run(["xwininfo", "-root", "-tree"]).stdout.decode()
                found = {}
                for wid in re.findall(r"^\s+(0x[0-9a-f]+) ", tree, re.M):
                    out = d.run(["xprop", "-id", wid, "_XEMBED_INFO", "WM_CLASS"]).stdout.decode()
                    wm_class = re.search(r"^WM_CLASS\(STRING\) = (.*)$", out, re.M)
                    if wm_class:
                        found[wid] = ("_XEMBED_INFO(" in out, re.findall(r'"([^"]*)"', wm_class.group(1)))
                return found

            found = wait_until(lambda: (lambda c: any(embed for embed, _ in c.values()) and c)(classes()),
                               interval=0.5, what="the tray's own icon window")
            self.assertTrue(launcher.alive())
            self.assertEqual([names for embed, names in found.values() if embed], [[APP_ID, APP_ID]], found)

    def test_without_the_tray_library(self):
        with Desktop("no-tray") as d:
            launcher = d.launch(env={"QELM_TEST_TRAY_LIBRARY": "libqelm-no-such-indicator.so.1"})
            wait_until(d.main_window_visible, what="the window")
            self.assertTrue(launcher.alive())
            log = launcher.log()
            self.assertEqual(log.count("no tray icon"), 1, log)
            self.assertIn("libqelm-no-such-indicator.so.1", log)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
