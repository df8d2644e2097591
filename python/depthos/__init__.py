"""DEPTHOS: depth maps into random-dot autostereograms.

    import depthos
    indices, palette = depthos.stereogram(depthos.depthmap("photo.jpg"))

convert(pcx) gives the command line's destination for a PCX depth map, byte
for byte; stereogram(depth) the pixels and palette of the stereogram of a
2-D uint8 array of depth indices; depthmap(picture) the depth array of a
picture by depthos-depthmap's rules. The conversions give up the
interpreter's lock while they work, take a progress callable (line, height),
and stop with KeyboardInterrupt on Ctrl-C. A source the converter refuses
raises depthos.Error with its message.
"""
from ._depthos import Error, convert, stereogram
from . import depthmaptool as _tool

__all__ = ["Error", "convert", "stereogram", "depthmap"]


def depthmap(picture, *, width=0, invert=False):
    """The depth array (height x width, uint8) of a Pillow image or of the
    picture at a path, by depthos-depthmap's rules: grey is depth, a colour
    by its luminance, 16 bits scaled, floating point as 0 to 1 or by its
    range, transparency on the far plane, EXIF orientation honoured; scaled
    to `width` pixels if given, inverted if asked. Raises depthos.Error for a
    picture wider than 4096 pixels without a width."""
    import numpy
    from PIL import Image
    try:
        if isinstance(picture, Image.Image):
            depth = _tool.picturedepth(picture, picture.format, width, invert)
        else:
            with Image.open(picture) as opened:
                opened.load()
                depth = _tool.picturedepth(opened, opened.format, width, invert)
    except _tool.Refused as refused:
        raise Error(str(refused)) from None
    return numpy.asarray(depth, dtype=numpy.uint8)
