// The BSD process record of proc_pidinfo, reduced to what the helper's macOS sources use (see
// PROVENANCE.md).
#ifndef _SYS_PROC_INFO_H
#define _SYS_PROC_INFO_H

#include <stdint.h>
#include <sys/types.h>

#define MAXCOMLEN 16

// proc_pidinfo fills this record byte for byte, so the order and types of the fields must stay
// exactly as they are: moving one would shift every later field.
struct proc_bsdinfo {
	uint32_t                pbi_flags;
	uint32_t                pbi_status;
	uint32_t                pbi_xstatus;
	uint32_t                pbi_pid;
	uint32_t                pbi_ppid;
	uid_t                   pbi_uid;
	gid_t                   pbi_gid;
	uid_t                   pbi_ruid;
	gid_t                   pbi_rgid;
	uid_t                   pbi_svuid;
	gid_t                   pbi_svgid;
	uint32_t                rfu_1;
	// pbi_comm holds MAXCOMLEN (16) bytes and pbi_name twice that (32).
	char                    pbi_comm[MAXCOMLEN];
	char                    pbi_name[2 * MAXCOMLEN];
	uint32_t                pbi_nfiles;
	uint32_t                pbi_pgid;
	uint32_t                pbi_pjobc;
	uint32_t                e_tdev;
	uint32_t                e_tpgid;
	int32_t                 pbi_nice;
	uint64_t                pbi_start_tvsec;
	uint64_t                pbi_start_tvusec;
};

// Flavor 3 asks proc_pidinfo for this record, and the buffersize passed with it should be
// PROC_PIDTBSDINFO_SIZE.
#define PROC_PIDTBSDINFO                3
#define PROC_PIDTBSDINFO_SIZE           (sizeof(struct proc_bsdinfo))

#endif /* _SYS_PROC_INFO_H */
