# SPDX-License-Identifier: Apache-2.0
# ARG: images burned one after the other, each staged afresh, e.g. full,regular.
for name in $(echo "$ARG" | tr ',' ' '); do
	stage "$name"
	burn
done
finish
