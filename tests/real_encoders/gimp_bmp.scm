; GIMP's BMP writer: the one that makes run-length-encoded 4-bit files,
; and its 32-bit files with an alpha mask. Run by gimp-console -b in the
; fixture folder, where the prelude left the PNGs it reads.
(define (save-bmp in out rle colour-space rgb-format)
  (let* ((image (car (file-png-load RUN-NONINTERACTIVE in in)))
         (drawable (car (gimp-image-get-active-drawable image))))
    (file-bmp-save2 RUN-NONINTERACTIVE image drawable out out rle colour-space rgb-format)))
(save-bmp "photo-16.png" "gimp-rle4.bmp" 1 0 0)
(save-bmp "photo-alpha.png" "gimp-argb32.bmp" 0 1 4)
(save-bmp "photo-16-even.png" "gimp-rle4-even.bmp" 1 0 0)
