// Layout arithmetic shared by the pages that arrange cameras on a screen.

// The picture shape (width / height) of a camera: its main stream's size when known, else its sub
// stream's, else 16/9.
export function camAspect(cam) {
  const f = (cam && cam.features) || {};
  if (f.width > 0 && f.height > 0) return f.width / f.height;
  if (f.subWidth > 0 && f.subHeight > 0) return f.subWidth / f.subHeight;
  return 16 / 9;
}
