# Writes the SHA-256 of a model's files (each file's digest in order, hashed again) to OUT, as
# 64 hexadecimal digits without a line end: the identity a converted copy of the model is
# checked against. Run in script mode with FILES as a "|"-separated list.
string(REPLACE "|" ";" files "${FILES}")
set(all "")
foreach(file IN LISTS files)
  file(SHA256 "${file}" one)
  string(APPEND all "${one}\n")
endforeach()
string(SHA256 digest "${all}")
file(WRITE "${OUT}.tmp" "${digest}")
file(RENAME "${OUT}.tmp" "${OUT}")
