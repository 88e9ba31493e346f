// A script under assets/ without the content-hash mark: served with "no-cache".
window.plainLoaded = true;
