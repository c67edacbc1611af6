# SPDX-License-Identifier: Apache-2.0
# As burn.sh, and counts the bits the ECC corrected during each run in
# corrected.N: flips in pages read back by the verify pass.
corrected() {
	_sum=0
	for _n in 0 1 2 3 4; do _sum=$((_sum + $(cat /sys/class/mtd/mtd$_n/corrected_bits))); done
	echo $_sum
}
for name in $(echo "$ARG" | tr ',' ' '); do
	stage "$name"
	before=$(corrected)
	burn
	echo $(($(corrected) - before)) >"$o/corrected.$run"
done
finish
