"""A small window to drag files from: pressing in it and moving out drags the given files
(as text/uri-list). It prints "ready" once it is on screen."""

import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

uris = [GLib.filename_to_uri(p, None) for p in sys.argv[1:]]
win = Gtk.Window(title="qelm drag source")
win.set_default_size(200, 200)
win.move(0, 0)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
win.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
box.drag_source_add_uri_targets()
box.connect("drag-data-get", lambda w, ctx, data, info, time: data.set_uris(uris))
win.connect("destroy", Gtk.main_quit)
win.show_all()
GLib.timeout_add(300, lambda: (print("ready", flush=True), False)[1])
Gtk.main()
